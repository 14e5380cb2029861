#pragma once
// The `media` tool: pictures, voice-overs and video clips made by the platform and saved into the
// session sandbox under media/ (so they wait for the user's review like any prepared file), and the
// platform's lists of media models.
#include <chrono>
#include <functional>
#include <string>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "tools/media/platform_client.hpp"
#include "tools/mod/tool.hpp"

namespace kestrune::tools::media {

extern const char* const kMediaDescription;

// The wait for a video job: `slices` sleeps of `slice` between two status requests, the run's stop
// flag looked at before each sleep, and a limit counted from the job's creation. Tests shorten the
// slice or replace the clock.
struct VideoWait {
  std::chrono::milliseconds slice{200};
  int slices = 40;
  std::chrono::seconds limit{960};
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::milliseconds)> sleep;  // none: the thread sleeps
};

struct MediaOptions {
  Caps caps;
  VideoWait video;
};

json::Json media_schema();
// The registered execute: media_execute_with the default options.
Result<std::string> media_execute(const ToolContext& context, const ToolArgs& args);
Result<std::string> media_execute_with(const ToolContext& context, const ToolArgs& args,
                                       const MediaOptions& options);

// The kind "video" after the common checks: create the job, wait for it, fetch and save the clip.
Result<std::string> video_execute(const std::string& credential, const ToolContext& context,
                                  const ToolArgs& args, const MediaOptions& options);

}  // namespace kestrune::tools::media
