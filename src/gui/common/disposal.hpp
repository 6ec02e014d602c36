// Freeing what a replaced result leaves behind off the GUI thread. A
// million-cell mesh is a million small geometries, which take the allocator
// a few hundred milliseconds to give back: done where the new result is
// bound, that would hold the window up for as long. Plain C++; no toolkit
// header, so the board-view state can use it on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace ostrilo::gui {

// Drops `holder` on the freeing thread (started on first use), in the order
// given. What it owns must no longer be read by anyone but other owners of
// shared parts. Where no thread can be started it is dropped at once.
void dispose_later(std::shared_ptr<void> holder);

// Takes `value` over (by move) to be destroyed on the freeing thread.
template <class T>
void dispose_later_value(T&& value) {
    dispose_later(std::make_shared<std::decay_t<T>>(std::forward<T>(value)));
}

// Waits until everything handed over so far has been freed and ends the
// freeing thread; a later hand-over starts it again. Called at exit, so
// the thread never outlives the program's last window.
void finish_disposals();

// Hand-overs made and not yet freed (for tests).
std::size_t pending_disposals();

}  // namespace ostrilo::gui
