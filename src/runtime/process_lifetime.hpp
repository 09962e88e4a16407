#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace nimbolane::runtime {

// Makes something that lives for the rest of the process: tasks and downloads
// may still use it after the loop ends, and the process ends without tearing
// it down. It is held from static storage, so that it stays reachable after
// its maker returns and a leak checker sees it as in use, which it is.
template <class T, class... A>
T* make_for_the_process(A&&... args) {
  static std::mutex mu;
  static auto* kept = new std::vector<const T*>();
  T* made = new T(std::forward<A>(args)...);
  std::lock_guard lk(mu);
  kept->push_back(made);
  return made;
}

}  // namespace nimbolane::runtime
