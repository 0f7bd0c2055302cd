// One launcher per desktop login: the first start owns a well-known name on the session bus and
// serves one method there; a later start hands its arguments to that method and ends. GDBus is
// used directly because GApplication's own uniqueness speaks other names.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/desktop.hpp"
#include "core/state/app_state.hpp"

namespace kvr {

// "{app_id}.SingleInstance".
std::string single_instance_bus_name(std::string_view app_id);
// "/" and the bus name with every "." turned into "/" and every "-" into "_".
std::string single_instance_object_path(std::string_view bus_name);

inline constexpr std::string_view kSingleInstanceInterface = "org.SingleInstance.DBus";
inline constexpr std::string_view kSingleInstanceMethod = "ExecuteCallback";

// Called on the guard's own bus thread with a later start's arguments (program path first) and
// working folder; the later start gets its answer once this returns.
using SecondInstanceHandler =
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

enum class InstanceRole {
  First,       // this process owns the name and serves later starts
  Unguarded,   // no session bus: the launcher runs without the guard
  HandedOver,  // another launcher owns the name and has taken the arguments: exit 0
};

class SingleInstance {
 public:
  explicit SingleInstance(SecondInstanceHandler on_second_instance);
  ~SingleInstance();  // releases the name and stops the bus thread
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Connects to the session bus and tries to own the name of `app_id`; when another process owns
  // it, forwards `args` and `cwd` to it. Throws an Error when that forwarding fails.
  InstanceRole claim(std::string_view app_id, const std::vector<std::string>& args,
                     const std::string& cwd);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The running launcher's side of a later start: the first deep link among `args` becomes the
// pending one (until the page takes it) and goes to the page as "deep-link"; the main window
// comes forward in any case. Runs on the guard's bus thread.
void on_second_instance(AppState& state, Desktop& desktop, const std::vector<std::string>& args);

// The process's working folder as text, empty when it cannot be had.
std::string current_folder_text();

}  // namespace kvr
