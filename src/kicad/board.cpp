// The board's own queries: layers by name, nets, items by id, versions.
#include <memory>
#include <string>

#include "kicad/detail.hpp"
#include "kicad/loader/builder.hpp"
#include "kicad/pcbnew.hpp"

namespace kicad {

// The result is a reference, so it needs a string that outlives the call; the function-local
// static provides one.
const std::string& BOARD_CONNECTED_ITEM::EmptyName() {
  static const std::string empty;
  return empty;
}

LSET BOARD_ITEM::GetLayerSet() const {
  LSET s;
  s.set(layer_);
  return s;
}

BOARD::BOARD() : impl_(std::make_unique<Impl>()) {}
BOARD::~BOARD() = default;

// The user's own name for a layer wins over the canonical one. A layer the board does not list
// gets its built-in name, which is empty for an unknown id.
std::string BOARD::GetLayerName(PCB_LAYER_ID id) const {
  for (const auto& e : layer_entries_) {
    if (e.id == id) return e.user_name.empty() ? e.canonical : e.user_name;
  }
  return LayerName(id);
}

PCB_LAYER_ID BOARD::GetLayerID(std::string_view name) const {
  for (const auto& e : layer_entries_) {
    if (e.user_name == name || e.canonical == name) return e.id;
  }
  return detail::CanonicalLayer(name);
}

const NETINFO_ITEM* BOARD::FindNet(int code) const {
  auto it = nets_.find(code);
  return it == nets_.end() ? nullptr : &it->second;
}

// Nets are keyed by code, so a lookup by name scans them all and returns the first match.
const NETINFO_ITEM* BOARD::FindNet(std::string_view name) const {
  for (const auto& [code, net] : nets_) {
    if (net.name == name) return &net;
  }
  return nullptr;
}

const BOARD_ITEM* BOARD::FindItem(std::string_view uuid) const {
  auto it = impl_->by_uuid.find(std::string(uuid));
  return it == impl_->by_uuid.end() ? nullptr : it->second;
}

std::string GetBuildVersion() { return "railvane-kicad-reader 1.1"; }

std::string BOARD::GetKiCadVersion() const {
  if (!gen_version_.empty()) return gen_version_;
  if (version_ <= 0) return "";
  // The last format date each major release writes; dates between two
  // releases are the next release's development files.
  static constexpr std::pair<int, const char*> kReleases[] = {
      {20211014, "6"}, {20221018, "7"}, {20240108, "8"}, {20241229, "9"}};
  // Each table entry is the last date of its release, so the first entry not below the version
  // decides: 20221018 gives "7 (format 20221018)", and 20221019 already gives "8 (format
  // 20221019)".
  const std::string format = " (format " + std::to_string(version_) + ")";
  for (const auto& [last, major] : kReleases) {
    if (version_ <= last) return major + format;
  }
  return "later than 9" + format;
}

const std::vector<std::pair<std::string, std::string>>& BOARD::GetProperties() const {
  return impl_->text_vars;
}

}  // namespace kicad
