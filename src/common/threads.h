// Named threads and the asynchronous runtime the command bodies run on.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace halm {

// Starts a detached named thread (the OS name is cut to 15 bytes; logs keep the full name).
void spawn_named(const std::string& name, std::function<void()> fn);
// Same, joinable.
std::thread spawn_named_joinable(const std::string& name, std::function<void()> fn);

namespace runtime {
// Runs fn on the multi-threaded worker pool (grows as needed). Never blocks the caller.
void spawn(std::function<void()> fn);
// Runs fn on the blocking pool (for bodies that block on SQLite, sockets, long waits).
void spawn_blocking(std::function<void()> fn);
}  // namespace runtime

}  // namespace halm
