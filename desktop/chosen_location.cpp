/*
 * Converts a file URI to a local path through GLib, copying the error text or path into C++
 * objects before the GLib memory is freed.
 */
#include "desktop/chosen_location.h"

#include <glib.h>

namespace corv::desktop {

std::expected<std::filesystem::path, std::string> local_path_of_location(const std::string& uri) {
  GError* error = nullptr;
  gchar* path = g_filename_from_uri(uri.c_str(), nullptr, &error);
  if (!path) {
    std::string text = error ? error->message : "The location is not a local file: " + uri;
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  }
  std::filesystem::path local(path);
  g_free(path);
  return local;
}

}  // namespace corv::desktop
