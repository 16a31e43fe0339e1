/*
 * Turns the presence of a render node into environment variables, writing only those still unset.
 */
#include "desktop/web_renderer.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace corv::desktop {

bool has_usable_render_node(const std::filesystem::path& dri_dir) {
  std::error_code error;
  // A missing or unreadable directory sets the error code instead of throwing and counts as having
  // no node.
  for (std::filesystem::directory_iterator it(dri_dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (std::string_view(name).starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

void choose_web_renderer(const std::filesystem::path& dri_dir) {
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") == nullptr && !has_usable_render_node(dri_dir)) {
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  }
  // Read again here, so a "1" set just above and one from the user act alike.
  const char* shared_memory = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  if (shared_memory && std::string_view(shared_memory) == "1") ::setenv("GTK_OVERLAY_SCROLLING", "0", 0);
}

}  // namespace corv::desktop
