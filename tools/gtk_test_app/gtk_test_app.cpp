// A test application for the X11 desktop backends: one window with a text entry ("entry"), a
// multi-line text view ("text"), a password entry ("password") and a push button ("button").
// It reads one command per line on standard input and answers one line on standard output;
// texts travel hex-encoded (UTF-8 bytes) so that any character and line break fits a line.
//
//   focus <widget>                  present the window and move the keyboard focus there
//   get <widget>                    -> "text <hex>"
//   set <widget> <hex>              replace the widget's text
//   select <widget> <from> <to>     select characters [from, to) and focus the widget
//   focused                         -> the focused widget's name, or "none"
//   active                          -> "yes" when the window has the toplevel focus and the
//                                      window manager names it active
//   copy-text <hex>                 put a text on the CLIPBOARD
//   copy-image <w> <h> <hex>        put an RGBA image on the CLIPBOARD
//   copy-both <hex> <w> <h> <hex>   put a text and an RGBA image on the CLIPBOARD together
//   copy-trickle <ms> <hex>         own the CLIPBOARD from a second connection and send the
//                                   text by INCR, one byte per chunk, <ms> after the requestor
//                                   took each chunk (a stalled owner); until it loses the
//                                   selection or the next copy-trickle
//   clipboard-owner                 -> the CLIPBOARD owner's window id in hexadecimal, or "none"
//   clipboard-text                  -> "text <hex>" or "none"
//   clipboard-image                 -> "image <w> <h> <hex>" (RGBA) or "none"
//   key <down|up> <keysym name>     press or release a key through XTest, as a keyboard
//                                   would (the X server sends it to whoever grabs or has it)
//   map-changes                     -> the keyboard-map change notices this application has
//                                      received since it started
//   focus-outs                      -> the times the window lost the keyboard focus since it
//                                      started (GTK's focus-out events, grabs' among them)
//   quit
//
// Options: --name <name> (the program name: WM_CLASS instance and, capitalised, class),
// --title <title>. When the window is shown it prints "ready <window id>".
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/glib_handle.h"
#include "platform/hex.h"

namespace {

std::map<std::string, GtkWidget*> g_widgets;
GtkWidget* g_window = nullptr;
long g_map_changes = 0;
long g_focus_outs = 0;

// Counts the core notices of keyboard-map changes, as every X client receives them.
GdkFilterReturn count_map_changes(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type == MappingNotify && event->xmapping.request == MappingKeyboard) ++g_map_changes;
  return GDK_FILTER_CONTINUE;
}

gboolean count_focus_out(GtkWidget*, GdkEvent*, gpointer) {
  ++g_focus_outs;
  return FALSE;
}

// Texts and pixels cross the pipe as hexadecimal; a malformed one reads as empty.
std::string unhex(const std::string& text) { return hex::decode(text).value_or(""); }

void reply(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

GtkTextBuffer* buffer_of(GtkWidget* w) { return gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)); }

std::string text_of(GtkWidget* w) {
  if (GTK_IS_ENTRY(w)) return gtk_entry_get_text(GTK_ENTRY(w));
  if (GTK_IS_TEXT_VIEW(w)) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer_of(w), &start, &end);
    const platform::GCharPtr text(gtk_text_buffer_get_text(buffer_of(w), &start, &end, TRUE));
    return text.get();
  }
  if (GTK_IS_BUTTON(w)) return gtk_button_get_label(GTK_BUTTON(w));
  return "";
}

void set_text(GtkWidget* w, const std::string& text) {
  if (GTK_IS_ENTRY(w)) gtk_entry_set_text(GTK_ENTRY(w), text.c_str());
  if (GTK_IS_TEXT_VIEW(w)) gtk_text_buffer_set_text(buffer_of(w), text.c_str(), -1);
}

// Asks the window manager for the focus as a pager would: window managers refuse an
// application's own request while another application is active.
void activate_window(guint32 time) {
  GdkWindow* window = gtk_widget_get_window(g_window);
  Display* display = GDK_WINDOW_XDISPLAY(window);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(window);
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;
  event.xclient.data.l[1] = static_cast<long>(time);
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
}

// Whether the window manager names this window as the active one.
bool wm_active() {
  GdkWindow* window = gtk_widget_get_window(g_window);
  Display* display = GDK_WINDOW_XDISPLAY(window);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool active = false;
  if (XGetWindowProperty(display, DefaultRootWindow(display),
                         XInternAtom(display, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
      data && count == 1 && format == 32) {
    active = *reinterpret_cast<unsigned long*>(data) == GDK_WINDOW_XID(window);
  }
  if (data) XFree(data);
  return active;
}

// A clipboard owner on a connection and thread of its own that answers TARGETS at once but
// sends its UTF-8 text by the INCR protocol a byte at a time, each byte `pause` after the
// requestor took the one before: an application that is stalled or sends a large value slowly.
class TrickleOwner {
 public:
  TrickleOwner(std::string text, std::chrono::milliseconds pause)
      : text_(std::move(text)), pause_(pause), d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), -10, -10, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    targets_ = XInternAtom(d_, "TARGETS", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    incr_ = XInternAtom(d_, "INCR", False);
    XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
    owns_ = XGetSelectionOwner(d_, clipboard_) == window_;
    XSync(d_, False);
    if (owns_) thread_ = std::thread([this] { serve(); });
  }
  ~TrickleOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }
  TrickleOwner(const TrickleOwner&) = delete;
  TrickleOwner& operator=(const TrickleOwner&) = delete;
  bool owns() const { return owns_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Transfer {
    Window requestor;
    Atom property;
    size_t sent = 0;
    std::optional<Clock::time_point> due;  // set once the requestor took the last chunk
  };

  void notify(const XSelectionRequestEvent& r, Atom property) {
    XEvent reply{};
    reply.xselection = {SelectionNotify, 0,        True,     d_,    r.requestor,
                        r.selection,     r.target, property, r.time};
    XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
  }

  void answer(const XSelectionRequestEvent& r) {
    if (r.target == targets_) {
      long atoms[] = {static_cast<long>(targets_), static_cast<long>(utf8_)};
      XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(atoms), 2);
      notify(r, r.property);
    } else if (r.target == utf8_) {
      XSelectInput(d_, r.requestor, PropertyChangeMask);
      long size = static_cast<long>(text_.size());
      XChangeProperty(d_, r.requestor, r.property, incr_, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&size), 1);
      transfers_.push_back({r.requestor, r.property});
      notify(r, r.property);
    } else {
      notify(r, None);
    }
  }

  void serve() {
    while (!stop_) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == SelectionRequest) answer(e.xselectionrequest);
        if (e.type == SelectionClear) return;
        if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
          for (auto& t : transfers_) {
            if (t.requestor == e.xproperty.window && t.property == e.xproperty.atom)
              t.due = Clock::now() + pause_;
          }
        }
      }
      const auto now = Clock::now();
      for (auto it = transfers_.begin(); it != transfers_.end();) {
        if (!it->due || *it->due > now) {
          ++it;
          continue;
        }
        const size_t n = it->sent < text_.size() ? 1 : 0;
        XChangeProperty(d_, it->requestor, it->property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data() + it->sent),
                        static_cast<int>(n));
        it->sent += n;
        it->due.reset();
        it = n == 0 ? transfers_.erase(it) : it + 1;
      }
      XFlush(d_);
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      poll(&fd, 1, 20);
    }
  }

  std::string text_;
  std::chrono::milliseconds pause_;
  Display* d_;
  Window window_ = 0;
  Atom clipboard_ = 0, targets_ = 0, utf8_ = 0, incr_ = 0;
  bool owns_ = false;
  std::atomic<bool> stop_{false};
  std::vector<Transfer> transfers_;
  std::thread thread_;
};
std::unique_ptr<TrickleOwner> g_trickle;

// A text and an image offered together, as one GTK clipboard content.
struct TextAndImage {
  std::string text;
  platform::GObjectPtr<GdkPixbuf> image;
};

void give_text_or_image(GtkClipboard*, GtkSelectionData* data, guint, gpointer owner) {
  auto* both = static_cast<TextAndImage*>(owner);
  GdkAtom target = gtk_selection_data_get_target(data);
  if (gtk_targets_include_text(&target, 1)) {
    gtk_selection_data_set_text(data, both->text.c_str(), static_cast<gint>(both->text.size()));
  } else {
    gtk_selection_data_set_pixbuf(data, both->image.get());
  }
}

void forget_text_and_image(GtkClipboard*, gpointer owner) {
  delete static_cast<TextAndImage*>(owner);
}

// An RGBA image from its size and hexadecimal pixels; none when they do not match.
platform::GObjectPtr<GdkPixbuf> pixbuf_of(int w, int h, const std::string& hex_pixels) {
  std::string pixels = unhex(hex_pixels);
  if (w <= 0 || h <= 0 || pixels.size() != size_t(w) * size_t(h) * 4) return {};
  const platform::GBytesPtr bytes(g_bytes_new(pixels.data(), pixels.size()));
  return platform::GObjectPtr<GdkPixbuf>(
      gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4));
}

void focus(GtkWidget* w) {
  guint32 time = gdk_x11_get_server_time(gtk_widget_get_window(g_window));
  gtk_window_present_with_time(GTK_WINDOW(g_window), time);
  activate_window(time);
  gtk_widget_grab_focus(w);
}

void handle(const std::string& line) {
  std::istringstream in(line);
  std::string verb, name;
  in >> verb;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  auto widget = [&]() -> GtkWidget* {
    in >> name;
    auto it = g_widgets.find(name);
    return it == g_widgets.end() ? nullptr : it->second;
  };
  if (verb == "quit") {
    gtk_main_quit();
    reply("ok");
  } else if (verb == "focus") {
    GtkWidget* w = widget();
    if (!w) return reply("error no widget");
    focus(w);
    reply("ok");
  } else if (verb == "get") {
    GtkWidget* w = widget();
    if (!w) return reply("error no widget");
    reply("text " + hex::encode(text_of(w)));
  } else if (verb == "set") {
    GtkWidget* w = widget();
    std::string value;
    in >> value;
    if (!w) return reply("error no widget");
    set_text(w, unhex(value));
    reply("ok");
  } else if (verb == "select") {
    GtkWidget* w = widget();
    int from = 0, to = 0;
    in >> from >> to;
    if (!w) return reply("error no widget");
    focus(w);
    if (GTK_IS_ENTRY(w)) gtk_editable_select_region(GTK_EDITABLE(w), from, to);
    if (GTK_IS_TEXT_VIEW(w)) {
      GtkTextIter a, b;
      gtk_text_buffer_get_iter_at_offset(buffer_of(w), &a, from);
      gtk_text_buffer_get_iter_at_offset(buffer_of(w), &b, to);
      gtk_text_buffer_select_range(buffer_of(w), &a, &b);
    }
    reply("ok");
  } else if (verb == "focused") {
    GtkWidget* f = gtk_window_get_focus(GTK_WINDOW(g_window));
    for (const auto& [n, w] : g_widgets) {
      if (w == f) return reply(n);
    }
    reply("none");
  } else if (verb == "active") {
    reply(gtk_window_has_toplevel_focus(GTK_WINDOW(g_window)) && wm_active() ? "yes" : "no");
  } else if (verb == "copy-text") {
    std::string value;
    in >> value;
    std::string text = unhex(value);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    reply("ok");
  } else if (verb == "copy-image") {
    int w = 0, h = 0;
    std::string value;
    in >> w >> h >> value;
    auto pixbuf = pixbuf_of(w, h, value);
    if (!pixbuf) return reply("error bad image");
    gtk_clipboard_set_image(clipboard, pixbuf.get());
    reply("ok");
  } else if (verb == "copy-both") {
    std::string text, pixels;
    int w = 0, h = 0;
    in >> text >> w >> h >> pixels;
    auto pixbuf = pixbuf_of(w, h, pixels);
    if (!pixbuf) return reply("error bad image");
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gtk_target_list_add_image_targets(list, 0, TRUE);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    auto* both = new TextAndImage{unhex(text), std::move(pixbuf)};
    if (!gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count),
                                     give_text_or_image, forget_text_and_image, both))
      delete both;
    gtk_target_table_free(targets, count);
    gtk_target_list_unref(list);
    reply("ok");
  } else if (verb == "copy-trickle") {
    int ms = 0;
    std::string value;
    in >> ms >> value;
    g_trickle.reset();
    g_trickle = std::make_unique<TrickleOwner>(unhex(value), std::chrono::milliseconds(ms));
    reply(g_trickle->owns() ? "ok" : "error not the owner");
  } else if (verb == "clipboard-owner") {
    Display* display = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(g_window));
    Window owner = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
    if (owner == None) return reply("none");
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", owner);
    reply(id);
  } else if (verb == "clipboard-text") {
    const platform::GCharPtr text(gtk_clipboard_wait_for_text(clipboard));
    if (!text) return reply("none");
    reply("text " + hex::encode(text.get()));
  } else if (verb == "clipboard-image") {
    const platform::GObjectPtr<GdkPixbuf> image(gtk_clipboard_wait_for_image(clipboard));
    if (!image) return reply("none");
    const platform::GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(image.get(), FALSE, 0, 0, 0));
    int w = gdk_pixbuf_get_width(rgba.get()), h = gdk_pixbuf_get_height(rgba.get());
    int stride = gdk_pixbuf_get_rowstride(rgba.get());
    const guchar* p = gdk_pixbuf_read_pixels(rgba.get());
    std::string bytes;
    for (int y = 0; y < h; ++y) bytes.append(reinterpret_cast<const char*>(p + y * stride), w * 4);
    reply("image " + std::to_string(w) + " " + std::to_string(h) + " " + hex::encode(bytes));
  } else if (verb == "key") {
    std::string direction, keysym;
    in >> direction >> keysym;
    Display* display = GDK_WINDOW_XDISPLAY(gtk_widget_get_window(g_window));
    KeySym sym = XStringToKeysym(keysym.c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (!code || (direction != "down" && direction != "up")) return reply("error bad key");
    XTestFakeKeyEvent(display, code, direction == "down", CurrentTime);
    XSync(display, False);
    reply("ok");
  } else if (verb == "map-changes") {
    reply(std::to_string(g_map_changes));
  } else if (verb == "focus-outs") {
    reply(std::to_string(g_focus_outs));
  } else {
    reply("error unknown command");
  }
}

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer) {
  if (condition & (G_IO_HUP | G_IO_ERR)) {
    gtk_main_quit();
    return FALSE;
  }
  gchar* line = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF) {
    gtk_main_quit();
    return FALSE;
  }
  if (line) {
    const platform::GCharPtr owned(line);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) handle(text);
  }
  return TRUE;
}

gboolean announce(GtkWidget*, GdkEvent*, gpointer) {
  reply("ready " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(g_window))));
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "talvo-gtk-test-app", title = "Talvo test application";
  for (int i = 1; i + 1 < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--name") name = argv[++i];
    if (arg == "--title") title = argv[++i];
  }
  g_set_prgname(name.c_str());
  gdk_set_allowed_backends("x11");
  gtk_init(nullptr, nullptr);

  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(g_window), 420, 300);
  g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  GtkWidget* entry = gtk_entry_new();
  GtkWidget* text = gtk_text_view_new();
  gtk_widget_set_size_request(text, -1, 120);
  GtkWidget* password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(password), GTK_INPUT_PURPOSE_PASSWORD);
  GtkWidget* button = gtk_button_new_with_label("Button");
  for (GtkWidget* w : {entry, text, password, button})
    gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(g_window), box);
  g_widgets = {{"entry", entry}, {"text", text}, {"password", password}, {"button", button}};

  gdk_window_add_filter(nullptr, count_map_changes, nullptr);
  g_signal_connect(g_window, "map-event", G_CALLBACK(announce), nullptr);
  g_signal_connect(g_window, "focus-out-event", G_CALLBACK(count_focus_out), nullptr);
  gtk_widget_show_all(g_window);
  gtk_widget_grab_focus(entry);

  const platform::Handle<GIOChannel, g_io_channel_unref> in(g_io_channel_unix_new(0));
  g_io_add_watch(in.get(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  gtk_main();
  g_trickle.reset();
  return 0;
}
