#include "platform/linux/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/linux/x11_desktop.h"
#undef Status
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/utf8.h"

namespace platform::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long another client may take to answer one request or send one chunk of a large value,
// how long a whole value may take to arrive, and how long a caller waits for its job to start.
constexpr auto kAnswerTimeout = 1000ms;
constexpr auto kTransferTimeout = 2000ms;
constexpr auto kJobTimeout = 10s;
// How long a clipboard manager may take to copy what we own when the application quits.
constexpr auto kHandOverTimeout = 2000ms;
// Values above this go out in INCR chunks of this size.
constexpr size_t kChunk = size_t{256} * 1024;
// A larger value that another client offers is refused.
constexpr size_t kMaxRead = size_t{64} * 1024 * 1024;

// What we own: a text, an image, or both, each offered in its forms.
struct Content {
  std::optional<std::string> text;
  std::optional<ClipboardImage> image;
};

std::string latin1_to_utf8(const std::vector<unsigned char>& bytes) {
  std::string out;
  for (unsigned char b : bytes) utf8::append(out, b);
  return out;
}

std::string utf8_to_latin1(const std::string& text) {
  const std::string valid = utf8::lossy(text);
  std::string out;
  for (size_t i = 0; i < valid.size();) {
    char32_t c = utf8::next(valid, i);
    out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  }
  return out;
}

class Owner {
 public:
  static Result<std::shared_ptr<Owner>> start() {
    auto display = open_display();
    if (!display) return fail(display.error());
    int fds[2];
    if (pipe(fds) != 0) return fail("clipboard: pipe failed");
    return std::shared_ptr<Owner>(
        new Owner(std::move(*display), UniqueFd(fds[0]), UniqueFd(fds[1])));
  }

  ~Owner() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake();
    thread_.join();
    // What never ran answers its caller now rather than at the caller's time limit.
    for (auto& job : jobs_) job->drop();
  }

  // Runs a job on the owner thread and waits for its answer. A job runs only while its caller
  // waits: one still queued when the caller gives up never runs, and one that has started is
  // waited for (every wait of the owner thread has its own end). Jobs hold what they use, never
  // the caller's objects.
  template <class T>
  Result<T> call(std::function<Result<T>()> work) {
    auto job = std::make_shared<TypedJob<T>>(std::move(work));
    {
      std::lock_guard lock(mutex_);
      if (stop_) return fail("the clipboard thread has stopped");
      jobs_.push_back(job);
    }
    wake();
    return job->answer();
  }

  // ---- owner-thread work -------------------------------------------------------------------

  Result<std::string> get_text() {
    if (owns()) {
      if (content_.text) return *content_.text;
      return fail("the clipboard holds no text");
    }
    if (XGetSelectionOwner(d(), clipboard_) == None) return fail("the clipboard is empty");
    // Only the text forms the owner offers (an owner that lists none is asked anyway), and only
    // what is text: some owners answer every request with their one value, an image's bytes say.
    const auto offered = offered_targets();
    const auto offers = [&](XAtom target) {
      return !offered || std::find(offered->begin(), offered->end(), target) != offered->end();
    };
    const auto is_text = [](const std::vector<unsigned char>& bytes) {
      const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return view.find('\0') == std::string_view::npos && utf8::is_valid(view);
    };
    for (XAtom target : {utf8_string_, text_plain_utf8_}) {
      if (!offers(target)) continue;
      if (auto bytes = convert(target); bytes && is_text(*bytes))
        return std::string(bytes->begin(), bytes->end());
    }
    if (offers(XA_STRING)) {
      if (auto bytes = convert(XA_STRING);
          bytes && std::find(bytes->begin(), bytes->end(), 0) == bytes->end())
        return latin1_to_utf8(*bytes);
    }
    return fail("the clipboard holds no text");
  }

  Result<ClipboardImage> get_image() {
    if (owns()) {
      if (content_.image) return *content_.image;
      return fail("the clipboard holds no image");
    }
    if (XGetSelectionOwner(d(), clipboard_) == None) return fail("the clipboard is empty");
    const auto offered = offered_targets();
    if (!offered || std::find(offered->begin(), offered->end(), image_png_) == offered->end())
      return fail("the clipboard holds no image");
    auto png = convert(image_png_);
    if (!png) return fail("the clipboard's image could not be read");
    return decode_png(std::vector<uint8_t>(png->begin(), png->end()));
  }

  // The targets the current owner lists; none when it does not answer TARGETS.
  std::optional<std::vector<XAtom>> offered_targets() {
    auto targets = convert(targets_);
    if (!targets || targets->size() % sizeof(long) != 0) return std::nullopt;
    std::vector<XAtom> out;
    auto* atoms = reinterpret_cast<const long*>(targets->data());
    for (size_t i = 0; i < targets->size() / sizeof(long); ++i)
      out.push_back(static_cast<XAtom>(atoms[i]));
    return out;
  }

  // The freedesktop clipboard-manager hand-over: the owner of CLIPBOARD_MANAGER is asked to
  // copy what we own (SAVE_TARGETS with the list of our targets), so that it stays on the
  // clipboard after we quit. Its requests are answered while we wait for its reply.
  Status hand_over() {
    if (!owns()) return {};
    if (XGetSelectionOwner(d(), manager_) == None) return fail("no clipboard manager is running");
    std::vector<long> targets;
    for (XAtom a : offered()) {
      if (a != targets_ && a != timestamp_) targets.push_back(static_cast<long>(a));
    }
    XChangeProperty(d(), window_, property_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(targets.data()),
                    static_cast<int>(targets.size()));
    auto notify = request(manager_, save_targets_, kHandOverTimeout);
    XDeleteProperty(d(), window_, property_);
    XFlush(d());
    if (!notify) return fail("the clipboard manager did not answer");
    if (notify->xselection.property == None) return fail("the clipboard manager refused the copy");
    return {};
  }

  Status set(Content content) {
    content_ = std::move(content);
    png_.clear();
    Time time = server_time();
    XSetSelectionOwner(d(), clipboard_, window_, time);
    if (XGetSelectionOwner(d(), clipboard_) != window_) {
      content_ = {};
      return fail("another client kept the CLIPBOARD selection");
    }
    owned_ = true;
    owned_since_ = time;
    // Whoever takes the selection after us is asked afresh, even the owner that stalled.
    stalled_owner_ = None;
    return {};
  }

 private:
  // A job for the owner thread, and its caller's side.
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run() = 0;
    virtual void drop() = 0;
  };

  template <class T>
  class TypedJob final : public Job {
   public:
    explicit TypedJob(std::function<Result<T>()> work) : work_(std::move(work)) {}

    void run() override {
      {
        std::lock_guard lock(mutex_);
        if (state_ != State::Queued) return;  // its caller gave up
        state_ = State::Running;
      }
      Result<T> result = work_();
      finish(std::move(result));
    }
    void drop() override { finish(fail("the clipboard thread has stopped")); }

    // The caller's wait.
    Result<T> answer() {
      std::unique_lock lock(mutex_);
      const auto done = [this] { return state_ == State::Done; };
      if (!done_.wait_for(lock, kJobTimeout, done)) {
        if (state_ == State::Queued) {
          state_ = State::Abandoned;
          return fail("the clipboard thread did not answer");
        }
        if (!done_.wait_for(lock, kJobTimeout, done))
          return fail("the clipboard thread did not answer");
      }
      return std::move(*result_);
    }

   private:
    enum class State { Queued, Running, Done, Abandoned };
    void finish(Result<T> result) {
      {
        std::lock_guard lock(mutex_);
        if (state_ == State::Done || state_ == State::Abandoned) return;
        result_ = std::move(result);
        state_ = State::Done;
      }
      done_.notify_all();
    }

    std::function<Result<T>()> work_;
    std::mutex mutex_;
    std::condition_variable done_;
    State state_ = State::Queued;
    std::optional<Result<T>> result_;
  };

  struct Transfer {
    XWindow requestor;
    XAtom property;
    XAtom type;
    std::vector<unsigned char> data;
    size_t offset = 0;
    Clock::time_point touched;
  };

  Owner(DisplayPtr display, UniqueFd wake_read, UniqueFd wake_write)
      : display_(std::move(display)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)) {
    Display* x = display_.get();
    window_ = XCreateSimpleWindow(x, DefaultRootWindow(x), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(x, window_, PropertyChangeMask);
    clipboard_ = intern(x, "CLIPBOARD");
    targets_ = intern(x, "TARGETS");
    timestamp_ = intern(x, "TIMESTAMP");
    utf8_string_ = intern(x, "UTF8_STRING");
    text_ = intern(x, "TEXT");
    text_plain_ = intern(x, "text/plain");
    text_plain_utf8_ = intern(x, "text/plain;charset=utf-8");
    image_png_ = intern(x, "image/png");
    incr_ = intern(x, "INCR");
    manager_ = intern(x, "CLIPBOARD_MANAGER");
    save_targets_ = intern(x, "SAVE_TARGETS");
    property_ = intern(x, "TALVO_SELECTION");
    time_property_ = intern(x, "TALVO_TIME");
    XFlush(x);
    thread_ = std::thread([this] { loop(); });
  }

  Display* d() const { return display_.get(); }
  void wake() { [[maybe_unused]] auto n = write(wake_write_.get(), "w", 1); }
  bool owns() { return owned_ && XGetSelectionOwner(d(), clipboard_) == window_; }

  void loop() {
    for (;;) {
      std::deque<std::shared_ptr<Job>> jobs;
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job->run();
      while (XPending(d()) > 0) {
        XEvent event;
        XNextEvent(d(), &event);
        dispatch(event);
      }
      drop_stale_transfers();
      pollfd fds[2] = {{ConnectionNumber(d()), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      int timeout = transfers_.empty() ? -1 : 1000;
      if (poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN)) {
        char buffer[64];
        [[maybe_unused]] auto n = read(wake_read_.get(), buffer, sizeof buffer);
      }
    }
  }

  // Reads events until one matches, answering every other one meanwhile.
  std::optional<XEvent> wait_for(const std::function<bool(const XEvent&)>& match,
                                 std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      while (XPending(d()) > 0) {
        XEvent event;
        XNextEvent(d(), &event);
        if (match(event)) return event;
        dispatch(event);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{ConnectionNumber(d()), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()) + 1);
    }
  }

  // A timestamp of the server, taken from a property change of our own window.
  Time server_time() {
    XChangeProperty(d(), window_, time_property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(d());
    auto event = wait_for(
        [this](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ &&
                 e.xproperty.atom == time_property_;
        },
        kAnswerTimeout);
    return event ? event->xproperty.time : CurrentTime;
  }

  // Asks the owner of `selection` to convert it to `target` into our property; its answer
  // (SelectionNotify), or none in time.
  std::optional<XEvent> request(XAtom selection, XAtom target, std::chrono::milliseconds timeout) {
    XConvertSelection(d(), selection, target, property_, window_, CurrentTime);
    XFlush(d());
    return wait_for(
        [this, selection, target](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                 e.xselection.selection == selection && e.xselection.target == target;
        },
        timeout);
  }

  // Asks the owner for the selection in one target; the bytes, or none when refused or not
  // all there in time. An owner that sends a large value too slowly (each chunk in time, the
  // whole not) is given up on: until the selection changes hands it is not asked again, and
  // what it may still write goes to a property we no longer read.
  std::optional<std::vector<unsigned char>> convert(XAtom target) {
    const XWindow owner = XGetSelectionOwner(d(), clipboard_);
    if (owner == None || owner == stalled_owner_) return std::nullopt;
    const auto deadline = Clock::now() + kTransferTimeout;
    XDeleteProperty(d(), window_, property_);
    auto notify = request(clipboard_, target, kAnswerTimeout);
    if (!notify || notify->xselection.property == None) return std::nullopt;
    auto value = read_property(d(), window_, property_, true);
    if (!value) return std::nullopt;
    if (value->type != incr_) return flatten(*value);
    // INCR: the owner writes chunks, each after we deleted the previous one, then an empty one.
    std::vector<unsigned char> all;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto changed = left.count() <= 0
                         ? std::nullopt
                         : wait_for(
                               [this](const XEvent& e) {
                                 return e.type == PropertyNotify && e.xproperty.window == window_ &&
                                        e.xproperty.atom == property_ &&
                                        e.xproperty.state == PropertyNewValue;
                               },
                               std::min<std::chrono::milliseconds>(kAnswerTimeout, left));
      if (!changed) {
        give_up_on(owner);
        return std::nullopt;
      }
      auto chunk = read_property(d(), window_, property_, true);
      if (!chunk) return std::nullopt;
      auto bytes = flatten(*chunk);
      if (bytes.empty()) return all;
      if (all.size() + bytes.size() > kMaxRead) return std::nullopt;
      all.insert(all.end(), bytes.begin(), bytes.end());
    }
  }

  // The owner's transfer stays unfinished: we read our next values into a fresh property.
  void give_up_on(XWindow owner) {
    stalled_owner_ = owner;
    property_ = intern(d(), ("TALVO_SELECTION_" + std::to_string(++abandoned_)).c_str());
  }

  static std::vector<unsigned char> flatten(const Property& p) {
    if (p.format == 8) return p.bytes;
    // 32-bit items (atom lists) as native longs, the way Xlib hands them out.
    std::vector<unsigned char> out(p.items.size() * sizeof(long));
    std::memcpy(out.data(), p.items.data(), out.size());
    return out;
  }

  void dispatch(const XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        answer(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard_ &&
            event.xselectionclear.window == window_) {
          owned_ = false;
          content_ = {};
          png_.clear();
        }
        break;
      case PropertyNotify:
        if (event.xproperty.state == PropertyDelete) continue_transfer(event.xproperty);
        break;
      default:
        break;
    }
  }

  // The targets we offer for the current content.
  std::vector<XAtom> offered() const {
    std::vector<XAtom> atoms{targets_, timestamp_};
    if (content_.text)
      atoms.insert(atoms.end(), {utf8_string_, text_plain_utf8_, XA_STRING, text_, text_plain_});
    if (content_.image) atoms.push_back(image_png_);
    return atoms;
  }

  void answer(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d();
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    // Obsolete clients give no property; the target then names it.
    const XAtom property = request.property == None ? request.target : request.property;
    const bool ours = request.selection == clipboard_ && owned_ &&
                      (request.time == CurrentTime || request.time >= owned_since_);
    if (ours && serve(request.requestor, property, request.target))
      reply.xselection.property = property;
    XSendEvent(d(), request.requestor, False, NoEventMask, &reply);
    XFlush(d());
    (void)take_error();
  }

  bool serve(XWindow requestor, XAtom property, XAtom target) {
    if (target == targets_) {
      auto atoms = offered();
      std::vector<long> items(atoms.begin(), atoms.end());
      XChangeProperty(d(), requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(items.data()),
                      static_cast<int>(items.size()));
      return true;
    }
    if (target == timestamp_) {
      long time = static_cast<long>(owned_since_);
      XChangeProperty(d(), requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&time), 1);
      return true;
    }
    if (const auto& text = content_.text) {
      if (target == XA_STRING) {
        std::string latin1 = utf8_to_latin1(*text);
        send(requestor, property, XA_STRING, {latin1.begin(), latin1.end()});
        return true;
      }
      if (target == utf8_string_ || target == text_ || target == text_plain_utf8_ ||
          target == text_plain_) {
        XAtom type = target == text_ ? utf8_string_ : target;
        send(requestor, property, type, {text->begin(), text->end()});
        return true;
      }
    }
    if (const auto& image = content_.image; image && target == image_png_) {
      if (png_.empty()) {
        auto encoded = encode_png(*image);
        if (!encoded) return false;
        png_.assign(encoded->begin(), encoded->end());
      }
      send(requestor, property, image_png_, png_);
      return true;
    }
    return false;
  }

  void send(XWindow requestor, XAtom property, XAtom type, std::vector<unsigned char> data) {
    if (data.size() <= kChunk) {
      XChangeProperty(d(), requestor, property, type, 8, PropModeReplace, data.data(),
                      static_cast<int>(data.size()));
      return;
    }
    // INCR: announce the size, then write a chunk each time the requestor deletes the property.
    XSelectInput(d(), requestor, PropertyChangeMask);
    long size = static_cast<long>(data.size());
    XChangeProperty(d(), requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    transfers_.push_back({requestor, property, type, std::move(data), 0, Clock::now()});
  }

  void continue_transfer(const XPropertyEvent& event) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == event.window && t.property == event.atom;
    });
    if (it == transfers_.end()) return;
    const size_t n = std::min(kChunk, it->data.size() - it->offset);
    XChangeProperty(d(), it->requestor, it->property, it->type, 8, PropModeReplace,
                    it->data.data() + it->offset, static_cast<int>(n));
    XFlush(d());
    it->touched = Clock::now();
    if (n == 0) {
      transfers_.erase(it);
    } else {
      it->offset += n;
    }
    (void)take_error();
  }

  // A requestor that stopped reading (or went away) is given up after five seconds.
  void drop_stale_transfers() {
    const auto now = Clock::now();
    std::erase_if(transfers_, [&](const Transfer& t) { return now - t.touched > 5s; });
  }

  DisplayPtr display_;
  UniqueFd wake_read_, wake_write_;
  XWindow window_ = 0;
  XAtom clipboard_ = 0, targets_ = 0, timestamp_ = 0, utf8_string_ = 0, text_ = 0, text_plain_ = 0,
        text_plain_utf8_ = 0, image_png_ = 0, incr_ = 0, manager_ = 0, save_targets_ = 0,
        property_ = 0, time_property_ = 0;

  std::mutex mutex_;
  bool stop_ = false;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::thread thread_;

  // Owner thread only.
  Content content_;
  bool owned_ = false;
  Time owned_since_ = CurrentTime;
  std::vector<unsigned char> png_;
  std::vector<Transfer> transfers_;
  // The owner whose transfer we gave up on (None: none), and how many we gave up on.
  XWindow stalled_owner_ = None;
  unsigned abandoned_ = 0;
};

// A session keeps the owner alive; its jobs refer to the owner alone, which runs or drops every
// job before it ends.
class X11ClipboardSession final : public ClipboardSession {
 public:
  explicit X11ClipboardSession(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  Result<std::string> get_text() override {
    return owner_->call<std::string>([owner = owner_.get()] { return owner->get_text(); });
  }
  Result<ClipboardImage> get_image() override {
    return owner_->call<ClipboardImage>([owner = owner_.get()] { return owner->get_image(); });
  }
  Status set_text(const std::string& text) override {
    return owner_->call<void>([owner = owner_.get(), text] {
      return owner->set(Content{text, std::nullopt});
    });
  }
  Status set_image(const ClipboardImage& image) override {
    return owner_->call<void>([owner = owner_.get(), image] {
      return owner->set(Content{std::nullopt, image});
    });
  }
  Status set_text_and_image(const ClipboardTextAndImage& content) override {
    return owner_->call<void>([owner = owner_.get(), content] {
      return owner->set(Content{content.text, content.image});
    });
  }

 private:
  std::shared_ptr<Owner> owner_;
};

class X11Clipboard final : public Clipboard {
 public:
  Result<std::unique_ptr<ClipboardSession>> open() override {
    std::lock_guard lock(mutex_);
    if (!owner_) {
      auto started = Owner::start();
      if (!started) return fail(started.error());
      owner_ = std::move(*started);
    }
    return std::unique_ptr<ClipboardSession>(std::make_unique<X11ClipboardSession>(owner_));
  }

  Status hand_over() {
    std::shared_ptr<Owner> owner;
    {
      std::lock_guard lock(mutex_);
      owner = owner_;
    }
    if (!owner) return {};
    return owner->call<void>([o = owner.get()] { return o->hand_over(); });
  }

 private:
  std::mutex mutex_;
  // Lives as long as the clipboard and its sessions: it serves what the application put on the
  // clipboard.
  std::shared_ptr<Owner> owner_;
};

}  // namespace

std::unique_ptr<Clipboard> make_x11_clipboard() { return std::make_unique<X11Clipboard>(); }

Status hand_over_clipboard(Clipboard& clipboard) {
  return static_cast<X11Clipboard&>(clipboard).hand_over();
}

}  // namespace platform::x11
