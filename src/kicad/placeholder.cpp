// Keeps the reader library non-empty until its first module lands.
namespace kicad {
int reader_placeholder() { return 0; }
}  // namespace kicad
