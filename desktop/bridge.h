#pragma once

// The command bridge shared by the desktop window and browser mode: admits a call, runs its wrapper
// and serves it (the synchronous commands at once on the delivering thread, everything else on the
// task pools), and answers it exactly once (application quit excepted).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/call_args.h"
#include "desktop/task_pools.h"

namespace corv::backend_session {
class BackendServices;
}

namespace corv::desktop {

class InstrumentationLog;
class MediaCampaignLaunch;

// A success is compact JSON text; a failure is the error text.
using Answer = std::expected<std::string, std::string>;
using Reply = std::function<void(Answer)>;
// Sends one progress message body; false when the page can no longer receive.
using ChannelSend = std::function<bool(std::string)>;

struct Call {
  std::string command;
  Payload payload;
  std::string window_label = "main";
  bool local_page = true;
  // The sender of the channel the page referenced by id in this call's arguments.
  std::function<ChannelSend(std::uint64_t)> open_channel;
  Reply reply;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// What the bridge needs of the platform it runs on. Dialog calls block the calling worker until the
// user answers; none (nullopt) means cancelled.
class ShellPlatform {
 public:
  virtual ~ShellPlatform() = default;
  virtual std::expected<std::optional<std::filesystem::path>, std::string> save_dialog(
      const std::string& suggested_name, const FileFilter& filter) = 0;
  virtual std::expected<std::optional<std::filesystem::path>, std::string> open_file_dialog(const FileFilter& filter) = 0;
  // A granted shell service ("plugin:..."): answered by the platform through `call.reply`.
  virtual void service_call(Call& call) = 0;
  // Ends the process at once with status 0.
  [[noreturn]] virtual void quit() = 0;
};

class Bridge {
 public:
  Bridge(std::shared_ptr<backend_session::BackendServices> services, std::shared_ptr<InstrumentationLog> instrumentation,
         std::shared_ptr<MediaCampaignLaunch> campaign, ShellPlatform& platform, TaskPools& pools);

  // Delivers one call; returns at once (synchronous commands are answered before it returns).
  void invoke(Call call);

  backend_session::BackendServices& services() { return *services_; }

 private:
  void run_wrapper(Call& call);

  std::shared_ptr<backend_session::BackendServices> services_;
  std::shared_ptr<InstrumentationLog> instrumentation_;
  std::shared_ptr<MediaCampaignLaunch> campaign_;
  ShellPlatform& platform_;
  TaskPools& pools_;
};

}  // namespace corv::desktop
