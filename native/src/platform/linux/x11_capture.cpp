// Monitors through RandR, pictures through MIT-SHM (a plain GetImage when the server
// has no shared memory for us), on a connection of this object's own.

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "platform/linux/x11_handles.hpp"
#include "platform/monitor_table.hpp"
#include "platform/screen_capture.hpp"

namespace velmar {

namespace {

constexpr const char* kNoDisplay = "the display cannot be reached";

// A shared-memory segment attached to us and to the X server, kept for the next picture.
struct ShmSegment {
  xcb_connection_t* conn = nullptr;
  xcb_shm_seg_t seg = 0;
  void* addr = nullptr;
  size_t size = 0;
  ShmSegment() = default;
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  ~ShmSegment() {
    if (conn && seg) {
      xcb_shm_detach(conn, seg);
      xcb_flush(conn);
    }
    if (addr) shmdt(addr);
  }
};

std::string x_error_text(const char* what, const xcb_generic_error_t* e) {
  return fmt::format("{} failed (X error {})", what, e ? e->error_code : 0);
}

class X11ScreenCapture : public ListedScreenCapture {
 public:
  std::expected<std::vector<MonitorId>, std::string> list_monitors() override {
    std::lock_guard lock(mu_);
    if (!connect()) return std::unexpected(kNoDisplay);
    auto* c = display_->conn.get();
    std::vector<MonitorRect> found;
    if (randr_) {
      xcb_generic_error_t* err = nullptr;
      x11::Reply<xcb_randr_get_monitors_reply_t> r(
          xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, display_->root(), 1), &err));
      x11::Reply<xcb_generic_error_t> owned_err(err);
      if (!r) return std::unexpected(x_error_text("listing the monitors", err));
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
           xcb_randr_monitor_info_next(&it)) {
        found.push_back(
            {it.data->x, it.data->y, it.data->width, it.data->height, it.data->primary != 0});
      }
    } else {
      found.push_back(
          {0, 0, display_->screen->width_in_pixels, display_->screen->height_in_pixels, false});
    }
    return monitors_.replace(std::move(found));
  }

  std::expected<RgbaImage, std::string> capture_monitor(MonitorId m) override {
    std::lock_guard lock(mu_);
    auto rect = monitors_.find(m);
    if (!rect) return std::unexpected(rect.error());
    if (!connect()) return std::unexpected(kNoDisplay);
    if (rect->width == 0 || rect->height == 0) return std::unexpected("the monitor has no pixels");
    if (!pixel_format_ok()) return std::unexpected("the screen's pixel format is not supported");
    const size_t bytes = size_t{rect->width} * rect->height * 4;
    const uint8_t* bgrx = nullptr;
    x11::Reply<xcb_get_image_reply_t> plain;
    auto* c = display_->conn.get();
    if (shm_available_ && ensure_segment(bytes)) {
      xcb_generic_error_t* err = nullptr;
      x11::Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
          c,
          xcb_shm_get_image(c, display_->root(), static_cast<int16_t>(rect->x),
                            static_cast<int16_t>(rect->y), static_cast<uint16_t>(rect->width),
                            static_cast<uint16_t>(rect->height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                            segment_->seg, 0),
          &err));
      x11::Reply<xcb_generic_error_t> owned_err(err);
      if (!r) return std::unexpected(x_error_text("capturing the screen", err));
      if (r->size < bytes) return std::unexpected("the screen's picture is incomplete");
      bgrx = static_cast<const uint8_t*>(segment_->addr);
    } else {
      xcb_generic_error_t* err = nullptr;
      plain.reset(xcb_get_image_reply(
          c,
          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, display_->root(),
                        static_cast<int16_t>(rect->x), static_cast<int16_t>(rect->y),
                        static_cast<uint16_t>(rect->width), static_cast<uint16_t>(rect->height),
                        ~0u),
          &err));
      x11::Reply<xcb_generic_error_t> owned_err(err);
      if (!plain) return std::unexpected(x_error_text("capturing the screen", err));
      if (static_cast<size_t>(xcb_get_image_data_length(plain.get())) < bytes) {
        return std::unexpected("the screen's picture is incomplete");
      }
      bgrx = xcb_get_image_data(plain.get());
    }
    RgbaImage image{rect->width, rect->height, PixelBuffer(bytes)};
    to_rgba(bgrx, image.pixels.data(), size_t{rect->width} * rect->height);
    return image;
  }

 private:
  // B, G, R, X in memory (32-bit little-endian pixels) -> R, G, B, 255; the X byte is
  // whatever the server left there.
  static void to_rgba(const uint8_t* src, uint8_t* dst, size_t pixels) {
    using U32x4 = uint32_t __attribute__((vector_size(16)));
    auto swap = [](auto v) {
      return ((v >> 16) & 0xffu) | (v & 0xff00u) | ((v & 0xffu) << 16) | 0xff000000u;
    };
    size_t i = 0;
    for (; i + 4 <= pixels; i += 4) {
      U32x4 v;
      std::memcpy(&v, src + i * 4, 16);
      v = swap(v);
      std::memcpy(dst + i * 4, &v, 16);
    }
    for (; i < pixels; ++i) {
      uint32_t v;
      std::memcpy(&v, src + i * 4, 4);
      v = swap(v);
      std::memcpy(dst + i * 4, &v, 4);
    }
  }

  bool connect() {
    if (display_ && !display_->broken()) return true;
    segment_.reset();
    display_.reset();
    auto d = x11::Display::open();
    if (!d) return false;
    display_ = std::move(d);
    auto* c = display_->conn.get();
    const auto* randr = xcb_get_extension_data(c, &xcb_randr_id);
    randr_ = randr && randr->present;
    const auto* shm = xcb_get_extension_data(c, &xcb_shm_id);
    shm_available_ = shm && shm->present;
    return true;
  }

  bool pixel_format_ok() const {
    const xcb_setup_t* setup = xcb_get_setup(display_->conn.get());
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
    const uint8_t depth = display_->screen->root_depth;
    if (depth != 24 && depth != 32) return false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
      if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
    }
    return false;
  }

  // Keeps one segment as large as the largest picture so far; a failure to attach one
  // turns shared memory off for this connection.
  bool ensure_segment(size_t bytes) {
    if (segment_ && segment_->size >= bytes) return true;
    segment_.reset();
    auto s = std::make_unique<ShmSegment>();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return shm_available_ = false;
    s->addr = shmat(id, nullptr, 0);
    if (s->addr == reinterpret_cast<void*>(-1)) {
      s->addr = nullptr;
      shmctl(id, IPC_RMID, nullptr);
      return shm_available_ = false;
    }
    s->size = bytes;
    auto* c = display_->conn.get();
    s->seg = xcb_generate_id(c);
    x11::Reply<xcb_generic_error_t> err(
        xcb_request_check(c, xcb_shm_attach_checked(c, s->seg, static_cast<uint32_t>(id), 0)));
    // Once both sides are attached the id can go: the segment lives until both detach.
    shmctl(id, IPC_RMID, nullptr);
    if (err) {
      s->seg = 0;
      return shm_available_ = false;
    }
    s->conn = c;
    segment_ = std::move(s);
    return true;
  }

  std::optional<x11::Display> display_;
  std::unique_ptr<ShmSegment> segment_;  // after display_: detached before it closes
  bool randr_ = false;
  bool shm_available_ = false;
};

}  // namespace

std::shared_ptr<ScreenCapture> make_x11_screen_capture() {
  return std::make_shared<X11ScreenCapture>();
}

}  // namespace velmar
