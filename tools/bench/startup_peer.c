/* The start-up benchmark's peer: the least a GTK 3 + WebKitGTK application does to show two
 * pages from a custom scheme, in windows of the sizes of ours (a shown 480 x 740 window and a
 * hidden transparent 168 x 56 one; with --overlay-shown that one is shown too, as the application
 * shows its overlay at idle by default). With --breathing as well the overlay is a 44 x 56 view
 * showing the application's idle mark: a 28 px round pill holding a 14 px mark that breathes by a
 * CSS keyframe animation of opacity and scale (the idle benchmark's peer). It prints
 * "peer: page <name> loaded" as each page finishes loading and runs until it is killed. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=utf-8><title>peer</title></head>"
    "<body style=\"margin:0;font:15px sans-serif\"><div id=root>Peer page</div></body></html>";

static const char kBreathingPage[] =
    "<!doctype html><html><head><meta charset=utf-8><title>peer</title><style>"
    "html,body{margin:0;height:100%;background:transparent}"
    "body{display:flex;align-items:center;padding-left:8px}"
    ".pill{position:relative;width:28px;height:28px;box-sizing:border-box;border-radius:50%;"
    "border:1px solid rgba(255,255,255,.18);background:rgba(15,16,22,.95);display:flex;"
    "align-items:center;justify-content:center}"
    ".mark{display:flex;width:14px;height:14px;will-change:opacity,transform;"
    "animation:breathe 2.6s ease-in-out infinite}"
    "@keyframes breathe{0%,100%{opacity:.78;transform:scale(1)}"
    "50%{opacity:1;transform:scale(1.08)}}"
    "</style></head><body><div class=pill><svg class=mark viewBox=\"0 0 24 24\" fill=white>"
    "<circle cx=12 cy=12 r=9 /></svg></div></body></html>";

static gboolean breathing = FALSE;

static void on_scheme(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  gboolean overlay =
      breathing && strcmp(webkit_uri_scheme_request_get_path(request), "/overlay") == 0;
  const char* page = overlay ? kBreathingPage : kPage;
  gsize size = overlay ? sizeof kBreathingPage - 1 : sizeof kPage - 1;
  GInputStream* stream = g_memory_input_stream_new_from_data(page, size, NULL);
  webkit_uri_scheme_request_finish(request, stream, size, "text/html");
  g_object_unref(stream);
}

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer name) {
  (void)view;
  if (event != WEBKIT_LOAD_FINISHED) return;
  printf("peer: page %s loaded\n", (const char*)name);
  fflush(stdout);
}

static void add_window(WebKitWebContext* context, const char* name, int width, int height,
                       gboolean shown, gboolean transparent) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  if (transparent) {
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
    if (visual) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  GtkWidget* view = webkit_web_view_new_with_context(context);
  if (transparent) {
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  }
  gtk_widget_set_size_request(view, width, height);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), (gpointer)name);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  gtk_widget_realize(window);
  char uri[64];
  snprintf(uri, sizeof uri, "peer://localhost/%s", name);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  if (shown) gtk_widget_show(window);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "peer", on_scheme, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "peer");
  add_window(context, "main", 480, 740, TRUE, FALSE);
  gboolean overlay_shown = FALSE;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--overlay-shown") == 0) overlay_shown = TRUE;
    if (strcmp(argv[i], "--breathing") == 0) breathing = TRUE;
  }
  add_window(context, "overlay", breathing ? 44 : 168, 56, overlay_shown, TRUE);
  gtk_main();
  return 0;
}
