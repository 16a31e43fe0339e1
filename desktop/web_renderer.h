#pragma once

// How the embedded web view hands its frames to the window. WebKitGTK renders into DMA-BUF buffers
// shared with a GPU; where the machine has no DRM render node the web process can open (a virtual
// machine, a remote display, a container), that renderer falls back to emulating the GPU and every
// frame the page changes costs several times what WebKit's shared-memory renderer takes.

#include <filesystem>

namespace corv::desktop {

// Whether `dri_dir` holds a render node ("renderD…") this process may read and write.
bool has_usable_render_node(const std::filesystem::path& dri_dir);

// Before the web view is made: selects the shared-memory renderer (WEBKIT_DISABLE_DMABUF_RENDERER=1)
// when /dev/dri has no usable render node. With that renderer (chosen here or by the user) the scroll
// bars are classic ones (GTK_OVERLAY_SCROLLING=0): WebKit repaints a shown overlay bar on every frame,
// which also widens every repaint of the page out to the bar. A value the user set is kept as it is.
void choose_web_renderer(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace corv::desktop
