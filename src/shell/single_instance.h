#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace talvor::shell {

// One launcher window per data folder. The first start registers a name
// made from the application's identifier and the instance key
// (instance_name) with the session (GTK: on the session bus; Windows: a named
// mutex); a later start with the same key asks that one to show its window
// and opens none. Where nothing can be registered every start opens its
// window, as nothing could be handed over anyway.
class SingleInstance {
 public:
  SingleInstance();
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when another process already holds the name for `key` (empty: no
  // such check) and has been asked to show its window. Otherwise false, and
  // where this process could take the name, the main loop calls `show`
  // whenever a later start asks for the window (on Windows the window
  // answers that request itself).
  bool hand_over(std::string_view identifier, std::string_view key, std::function<void()> show);

 private:
  struct Registration;
  std::unique_ptr<Registration> registration_;
};

}  // namespace talvor::shell
