/* What a web process keeps for what the UI process hands its page (tools/bench/page_scripts
 * runs the modes side by side): `distinct` runs N short scripts that differ in a number, as the
 * shell's scripts carrying answers and events do; `same` runs one script N times; `reply`
 * answers N messages the page keeps posted; `call` calls one function N times with the text as
 * an argument (webkit_web_view_call_async_javascript_function). Each
 * mode is its own process with its own web process; the memory checks are the shell's
 * (shell/gtk/window_host.cpp) but every 5 s, so that they run during the benchmark. Prints the
 * anonymous memory (the heaps) of the web process and of this process every `every` items.
 * usage: page_scripts MODE N EVERY */
#include <dirent.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><body><div id=a>x</div><script>"
    "window.__ev=function(name,p){document.getElementById('a').textContent=name+p.v;};"
    "var n=0;window.__same=function(){document.getElementById('a').textContent='s'+(++n);};"
    "var box=window.webkit.messageHandlers.box;"
    "function take(){box.postMessage('').then(function(t){var l=JSON.parse(t);take();"
    "for(var i=0;i<l.length;i++)window.__ev(l[i][0],l[i][1]);});}"
    "if(box)take();"
    "</script></body></html>";

static const char* mode;
static long total, every, done;
static gboolean started; /* the page has loaded: items may go */
static WebKitWebView* view;
static WebKitScriptMessageReply* waiting;
static JSCContext* context;

static void on_scheme(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  GInputStream* s = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
  webkit_uri_scheme_request_finish(request, s, sizeof kPage - 1, "text/html");
  g_object_unref(s);
}

/* The anonymous memory of a process, in KiB: the Anonymous lines of /proc/<pid>/smaps. */
static long anonymous_kib(int pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/smaps", pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  long sum = 0, v;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "Anonymous: %ld", &v) == 1) sum += v;
  fclose(f);
  return sum;
}

static int web_process(void) {
  DIR* d = opendir("/proc");
  struct dirent* e;
  int found = 0;
  while (d && (e = readdir(d))) {
    int pid = atoi(e->d_name), ppid = 0;
    char path[64], buf[512], state;
    if (pid <= 0) continue;
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    if (fgets(buf, sizeof buf, f) && strstr(buf, "(WebKitWebProces")) {
      char* end = strrchr(buf, ')');
      if (end && sscanf(end + 2, "%c %d", &state, &ppid) == 2 && ppid == getpid()) found = pid;
    }
    fclose(f);
  }
  if (d) closedir(d);
  return found;
}

static void sample(void) {
  printf("%-8s %7ld  web %7.1f MiB  ui %7.1f MiB\n", mode, done,
         anonymous_kib(web_process()) / 1024.0, anonymous_kib(getpid()) / 1024.0);
  fflush(stdout);
}

static void counted(void) {
  done++;
  if (done % every == 0) sample();
  if (done == total) g_timeout_add_seconds(10, (GSourceFunc)gtk_main_quit, NULL);
}

/* One item a reply, as levels come one by one while recording, as soon as the page waits. */
static gboolean reply(gpointer unused) {
  (void)unused;
  char text[128];
  if (!waiting || done >= total) return G_SOURCE_REMOVE;
  snprintf(text, sizeof text, "[[\"level\",{\"v\":%ld}]]", done);
  JSCValue* value = jsc_value_new_string(context, text);
  WebKitScriptMessageReply* r = waiting;
  waiting = NULL;
  webkit_script_message_reply_return_value(r, value);
  webkit_script_message_reply_unref(r);
  g_object_unref(value);
  counted();
  return G_SOURCE_REMOVE;
}

static gboolean on_message(WebKitUserContentManager* m, JSCValue* v, WebKitScriptMessageReply* r,
                           gpointer unused) {
  (void)m, (void)unused;
  if (!context) context = g_object_ref(jsc_value_get_context(v));
  waiting = webkit_script_message_reply_ref(r);
  if (started) g_idle_add(reply, NULL);
  return TRUE;
}

static gboolean tick(gpointer unused) {
  (void)unused;
  char text[128];
  if (done >= total) return G_SOURCE_REMOVE;
  if (!strcmp(mode, "reply")) {
    reply(NULL); /* the first, if the page waits already; else when it posts */
    return G_SOURCE_REMOVE;
  }
  for (int i = 0; i < 10 && done < total; i++) {
    if (!strcmp(mode, "call")) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      snprintf(text, sizeof text, "{\"v\":%ld}", done);
      g_variant_builder_add(&b, "{sv}", "p", g_variant_new_string(text));
      webkit_web_view_call_async_javascript_function(view, "window.__ev('level',JSON.parse(p));",
                                                     -1, g_variant_builder_end(&b), NULL, NULL,
                                                     NULL, NULL, NULL);
    } else {
      if (!strcmp(mode, "distinct"))
        snprintf(text, sizeof text, "window.__ev(\"level\",{\"v\":%ld});", done);
      else
        snprintf(text, sizeof text, "window.__same();");
      webkit_web_view_evaluate_javascript(view, text, -1, NULL, NULL, NULL, NULL, NULL);
    }
    counted();
  }
  return G_SOURCE_CONTINUE;
}

static void on_load(WebKitWebView* v, WebKitLoadEvent event, gpointer unused) {
  (void)v, (void)unused;
  if (event != WEBKIT_LOAD_FINISHED) return;
  sample();
  started = TRUE;
  g_timeout_add(10, tick, NULL);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: page_scripts distinct|same|reply|call N EVERY\n");
    return 2;
  }
  mode = argv[1];
  total = atol(argv[2]);
  every = atol(argv[3]);
  if (total <= 0 || every <= 0) return 2;
  /* As the shell runs its web processes. */
  g_setenv("JSC_useFTLJIT", "0", FALSE);
  g_setenv("JSC_useDFGJIT", "0", FALSE);
  g_setenv("JSC_numberOfGCMarkers", "1", FALSE);
  gtk_init(&argc, &argv);
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, 5);
  webkit_memory_pressure_settings_set_memory_limit(pressure, 100);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.25);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.9);
  WebKitWebContext* web = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, NULL));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_register_uri_scheme(web, "bench", on_scheme, NULL, NULL);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!strcmp(mode, "reply")) {
    g_signal_connect(content, "script-message-with-reply-received::box", G_CALLBACK(on_message),
                     NULL);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "box", NULL);
  }
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                      "user-content-manager", content, NULL));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  webkit_web_view_load_uri(view, "bench://page/");
  gtk_widget_show_all(window);
  gtk_main();
  sample();
  return 0;
}
