#pragma once

// The media-campaign launch mode: `--media-campaign REQUEST` names a request file; the program checks
// the option, the file and the request before anything else starts, keeps the back end's files in a
// fresh "app-data" directory beside the request, and writes the page's result once as "result.json"
// beside it.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"

namespace corv::desktop {

inline constexpr std::size_t kCampaignRequestLimit = 2'097'152;
// The deepest nesting of arrays and objects a request may hold.
inline constexpr int kCampaignRequestMaxDepth = 128;
inline constexpr std::size_t kCampaignResultLimit = 4'194'304;

class MediaCampaignLaunch {
 public:
  MediaCampaignLaunch(std::filesystem::path app_data_dir, std::filesystem::path result_path, json::Value request)
      : app_data_dir_(std::move(app_data_dir)), result_path_(std::move(result_path)), request_(std::move(request)) {}

  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }
  const std::filesystem::path& result_path() const { return result_path_; }
  const json::Value& request() const { return request_; }

  // Checks `result` and writes it once: to a temporary sibling, flushed, then moved to "result.json"
  // without replacing anything, so a failed write leaves no result file and may be retried.
  std::expected<void, std::string> write_result(const json::Value& result);

 private:
  std::filesystem::path app_data_dir_;
  std::filesystem::path result_path_;
  json::Value request_;
  std::mutex completion_;
  bool result_written_ = false;
};

// The launch named on the command line (`args` with the program's path first), null without the
// option, or the text of the first problem. Creates nothing on disk.
std::expected<std::shared_ptr<MediaCampaignLaunch>, std::string> parse_media_campaign_launch(
    const std::vector<std::string>& args);

// Checks a parsed request; the text of the first problem.
std::expected<void, std::string> validate_media_campaign_request(const json::Value& request);

// The answer of `media_campaign_context`: null outside the mode, else {"request": REQUEST}.
json::Value media_campaign_context(const MediaCampaignLaunch* launch);

}  // namespace corv::desktop
