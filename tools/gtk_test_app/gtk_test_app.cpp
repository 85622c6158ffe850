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
//   clipboard-text                  -> "text <hex>" or "none"
//   clipboard-image                 -> "image <w> <h> <hex>" (RGBA) or "none"
//   key <down|up> <keysym name>     press or release a key through XTest, as a keyboard
//                                   would (the X server sends it to whoever grabs or has it)
//   map-changes                     -> the keyboard-map change notices this application has
//                                      received since it started
//   quit
//
// Options: --name <name> (the program name: WM_CLASS instance and, capitalised, class),
// --title <title>. When the window is shown it prints "ready <window id>".
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/glib_handle.h"
#include "platform/hex.h"

namespace {

std::map<std::string, GtkWidget*> g_widgets;
GtkWidget* g_window = nullptr;
long g_map_changes = 0;

// Counts the core notices of keyboard-map changes, as every X client receives them.
GdkFilterReturn count_map_changes(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type == MappingNotify && event->xmapping.request == MappingKeyboard) ++g_map_changes;
  return GDK_FILTER_CONTINUE;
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
    std::string pixels = unhex(value);
    if (w <= 0 || h <= 0 || pixels.size() != size_t(w) * size_t(h) * 4)
      return reply("error bad image");
    const platform::GBytesPtr bytes(g_bytes_new(pixels.data(), pixels.size()));
    const platform::GObjectPtr<GdkPixbuf> pixbuf(
        gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4));
    gtk_clipboard_set_image(clipboard, pixbuf.get());
    reply("ok");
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
  gtk_widget_show_all(g_window);
  gtk_widget_grab_focus(entry);

  const platform::Handle<GIOChannel, g_io_channel_unref> in(g_io_channel_unix_new(0));
  g_io_add_watch(in.get(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
  gtk_main();
  return 0;
}
