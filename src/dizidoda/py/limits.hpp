#pragma once
// The Python side of the two base services every library shares: the
// cancellation test behind base::check_cancel (Ctrl-C) and the room check for
// results built of Python objects.
#include <cstdint>
#include <string_view>

namespace dizidoda::py {

// Installs the test that lets a pending signal (Ctrl-C) stop a long native
// call: the signal's Python handler runs at the library's next check and its
// exception (KeyboardInterrupt) is what the call raises.
void install_cancel_check() noexcept;

// Throws base::MemoryLimit (MemoryError) naming `what` when n Python objects of
// a result (floats, ints, list slots) cannot fit in memory; call it before the
// work that makes them starts.
void require_room_for(std::uint64_t n, std::string_view what);

}  // namespace dizidoda::py
