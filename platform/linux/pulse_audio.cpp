/*
 * Records from a sound server's sources, and hands the request to another host while no server
 * answers. A host call opens a Connection for its own duration; a recording keeps one of its own
 * until the stream object goes. libpulse answers asynchronously: the caller starts an operation
 * under the loop's lock and waits, and a callback on the loop's thread stores the answer and
 * signals. Recorded blocks go from on_stream_read straight to the consumer on that same thread,
 * gated by the stopping flag in StreamState. A stream is built corked, so play() has to come
 * before the first block.
 */
#include "platform/linux/pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/handle.h"

namespace platform::audio {
namespace {

using std::chrono::milliseconds;

// How long a question to the server may take: a server that does not answer within it counts as
// none.
constexpr milliseconds kAnswerLimit{2000};

// One capture block per 20 ms: the level events come every 33 ms.
constexpr pa_usec_t kFragmentUsec = 20000;

// The loop's lock, held for every libpulse call on the connection's objects (the loop's thread
// holds it while it runs their callbacks).
class LoopLock {
 public:
  // Must not run on the loop's own thread: libpulse forbids taking the lock there, and the
  // callbacks already hold it.
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Wakes the thread that sleeps in wait_until, which then tests its condition again. The 0 keeps
// the loop's thread from waiting until that thread has accepted the signal.
void signal_loop(void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// A connection to the sound server with its own event thread. Never autospawns a server.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A failing step just returns and leaves the clean-up to ~Connection, which copes with a loop
  // that was not started and a context that was not made. `lock` is declared after `c`, so it is
  // released before a failing return destroys the connection.
  static Result<std::unique_ptr<Connection>> open() {
    std::unique_ptr<Connection> c(new Connection());
    if (!c->loop_) return fail("sound server: no event loop");
    pa_threaded_mainloop* loop = c->loop_.get();
    if (pa_threaded_mainloop_start(loop) < 0) return fail("sound server: event loop did not start");
    c->started_ = true;
    LoopLock lock(loop);
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(loop), "Talvo");
    if (!c->context_) return fail("sound server: no context");
    // Set before connecting, so that no state change passes without waking the wait below.
    pa_context_set_state_callback(
        c->context_, [](pa_context*, void* l) { signal_loop(l); }, loop);
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(c->error_text());
    pa_context* context = c->context_;
    // The wait's result is not needed: the READY test below covers success, refusal and a timeout
    // alike. FAILED and TERMINATED end the wait at once.
    c->wait_until([context] {
      return pa_context_get_state(context) != PA_CONTEXT_CONNECTING &&
             pa_context_get_state(context) != PA_CONTEXT_AUTHORIZING &&
             pa_context_get_state(context) != PA_CONTEXT_SETTING_NAME &&
             pa_context_get_state(context) != PA_CONTEXT_UNCONNECTED;
    });
    if (pa_context_get_state(context) != PA_CONTEXT_READY) return fail(c->error_text());
    return c;
  }

  ~Connection() {
    if (context_) {
      // The context is released under the lock while the loop still runs. The lock's scope must
      // end before the stop below, since joining the loop's thread while holding its lock would
      // deadlock.
      LoopLock lock(loop_.get());
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    // Joins the loop's thread: no callback of this connection runs after this.
    if (started_) pa_threaded_mainloop_stop(loop_.get());
  }

  pa_threaded_mainloop* loop() const { return loop_.get(); }
  pa_context* context() const { return context_; }

  std::string error_text() const {
    return std::string("sound server: ") +
           (context_ ? pa_strerror(pa_context_errno(context_)) : "not connected");
  }

  // With the loop's lock held: waits until `done` or kAnswerLimit has passed; true when `done`
  // came first. The callbacks that change what `done` reads signal the loop.
  bool wait_until(const std::function<bool()>& done) {
    // pa_threaded_mainloop_wait has no time limit of its own, so a timer event on the same loop
    // ends the wait when the server stays silent. The wait gives up the lock while it sleeps and
    // holds it again on return.
    struct Timer {
      pa_threaded_mainloop* loop;
      bool expired = false;
    } timer{loop_.get()};
    timeval at{};
    pa_timeval_add(
        pa_gettimeofday(&at),
        pa_usec_t(std::chrono::duration_cast<std::chrono::microseconds>(kAnswerLimit).count()));
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_.get());
    pa_time_event* event = api->time_new(
        api, &at,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* t) {
          auto* timer = static_cast<Timer*>(t);
          timer->expired = true;
          signal_loop(timer->loop);
        },
        &timer);
    while (!done() && !timer.expired) pa_threaded_mainloop_wait(loop_.get());
    // Freed before `timer` goes out of scope, as a later firing would write to a dead stack frame.
    api->time_free(event);
    // What only the time limit woke us for came too late (or was never signalled).
    return done() && !timer.expired;
  }

  // With the loop's lock held: waits for an operation to end; false when it did not in time.
  // The operation's callback must signal the loop.
  bool finish(pa_operation* op) {
    if (!op) return false;
    // A cancelled operation, as when the connection drops, has ended too, so true does not prove
    // that the operation's callback ran.
    bool done = wait_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // After the cancel the callback is not called any more, which lets callers point it at a
    // struct on their own stack.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

 private:
  Connection() : loop_(pa_threaded_mainloop_new()) {}

  Handle<pa_threaded_mainloop, pa_threaded_mainloop_free> loop_;
  bool started_ = false;
  pa_context* context_ = nullptr;
};

// Copied out of pa_source_info, whose memory is valid only during the callback.
struct SourceInfo {
  std::string name;
  std::string description;
  uint32_t rate = 0;
  uint8_t channels = 0;
  bool monitor = false;  // a sink's monitor: what the sink plays
};

Result<std::vector<SourceInfo>> list_sources(Connection& c) {
  LoopLock lock(c.loop());
  struct Listing {
    pa_threaded_mainloop* loop;
    std::vector<SourceInfo> sources;
    bool ended = false;
    bool failed = false;
  } listing{c.loop()};
  pa_operation* op = pa_context_get_source_info_list(
      c.context(),
      [](pa_context*, const pa_source_info* info, int eol, void* l) {
        auto* listing = static_cast<Listing*>(l);
        // eol is 0 for a source, positive at the end of the list and negative on an error. Only
        // the last two signal, so the waiter is not woken for each source.
        if (eol != 0) {
          listing->ended = true;
          listing->failed = eol < 0;
          signal_loop(listing->loop);
          return;
        }
        if (!info || !info->name) return;
        listing->sources.push_back({info->name, info->description ? info->description : "",
                                    info->sample_spec.rate, info->sample_spec.channels,
                                    info->monitor_of_sink != PA_INVALID_INDEX});
      },
      &listing);
  // `ended` catches an operation that was cancelled before its last callback; a partial list is
  // never returned as if it were whole.
  if (!c.finish(op) || !listing.ended || listing.failed)
    return fail("sound server: sources not listed: " + c.error_text());
  return std::move(listing.sources);
}

Result<std::string> default_source_name(Connection& c) {
  LoopLock lock(c.loop());
  struct Answer {
    pa_threaded_mainloop* loop;
    std::string name;
  } answer{c.loop()};
  pa_operation* op = pa_context_get_server_info(
      c.context(),
      [](pa_context*, const pa_server_info* info, void* a) {
        auto* answer = static_cast<Answer*>(a);
        // An answer without a name leaves the string empty and still counts as success;
        // default_input_device then compares it like any other name.
        if (info && info->default_source_name) answer->name = info->default_source_name;
        signal_loop(answer->loop);
      },
      &answer);
  if (!c.finish(op)) return fail("sound server: no server information: " + c.error_text());
  return std::move(answer.name);
}

// The recording's callback state; owned by the stream object, which outlives the stream.
struct StreamState {
  DataCallback data;
  ErrorCallback error;
  uint16_t channels = 0;
  pa_threaded_mainloop* loop = nullptr;
  // Atomic, since play(), pause() and the destructor set it without the loop's lock while the
  // loop's thread reads it.
  std::atomic<bool> stopping{false};
  bool ready = false;  // under the loop's lock
};

void on_stream_state(pa_stream* stream, void* s) {
  auto* state = static_cast<StreamState*>(s);
  pa_stream_state_t now = pa_stream_get_state(stream);
  // From here on a failure belongs to the error callback. One that comes earlier is returned by
  // build_input_stream and must not be reported twice.
  if (now == PA_STREAM_READY) state->ready = true;
  // A source that goes away (unplugged, its module unloaded) ends the stream: with
  // PA_STREAM_DONT_MOVE the server does not carry it over to another source.
  if ((now == PA_STREAM_FAILED || now == PA_STREAM_TERMINATED) && state->ready &&
      !state->stopping.load() && state->error) {
    try {
      state->error(StreamError{StreamErrorKind::DeviceNotAvailable,
                               std::string("the sound server ended the recording: ") +
                                   pa_strerror(pa_context_errno(pa_stream_get_context(stream)))});
    } catch (...) {  // nothing more to tell; the stream is over either way
    }
  }
  signal_loop(state->loop);
}

void on_stream_read(pa_stream* stream, size_t /*readable*/, void* s) {
  auto* state = static_cast<StreamState*>(s);
  // Several fragments may have piled up. Each one needs its drop, or the next peek would return it
  // again; while stopping they are dropped unheard, so that play() does not deliver old sound.
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (data null) has no samples to give.
    if (data && !state->stopping.load()) {
      try {
        // The size counts samples over all channels: 7680 bytes are 1920 floats, or 960 stereo
        // frames. The bytes are valid only until the drop, so a consumer copies what it keeps.
        state->data(Block{SampleFormat::F32, data, bytes / sizeof(float)});
      } catch (...) {
        // No exception may cross libpulse's C frames; the consumer's failure ends the recording.
        state->stopping = true;
        pa_stream_drop(stream);
        if (state->error) {
          try {
            state->error(
                StreamError{StreamErrorKind::BackendSpecific, "the recording's consumer failed"});
          } catch (...) {  // nothing more to tell
          }
        }
        return;
      }
    }
    pa_stream_drop(stream);
  }
}

// Must not be played, paused or destroyed from the data or error callback: these run on the loop's
// thread, where libpulse allows neither waiting nor joining.
class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::unique_ptr<Connection> connection, pa_stream* stream,
                   std::unique_ptr<StreamState> state)
      : connection_(std::move(connection)), stream_(stream), state_(std::move(state)) {}
  ~PulseInputStream() override {
    // Set before asking for the lock, so that a read in progress hands out no further blocks
    // meanwhile.
    state_->stopping = true;
    {
      LoopLock lock(connection_->loop());
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    // Done by hand because members are destroyed in reverse order: state_ would otherwise be freed
    // while the loop's thread still runs.
    connection_.reset();  // joins the loop's thread
  }
  PulseInputStream(const PulseInputStream&) = delete;
  PulseInputStream& operator=(const PulseInputStream&) = delete;

  Status play() override {
    // Cleared before uncorking, or the first blocks could be dropped.
    state_->stopping = false;
    return cork(false);
  }
  Status pause() override {
    // Raised first, so that blocks still arriving before the server has corked the stream are not
    // delivered.
    state_->stopping = true;
    return cork(true);
  }

 private:
  Status cork(bool corked) {
    LoopLock lock(connection_->loop());
    pa_operation* op = pa_stream_cork(
        stream_, corked ? 1 : 0, [](pa_stream*, int, void* loop) { signal_loop(loop); },
        connection_->loop());
    if (!connection_->finish(op)) return fail(connection_->error_text());
    return {};
  }

  std::unique_ptr<Connection> connection_;
  pa_stream* stream_;
  std::unique_ptr<StreamState> state_;
};

// A snapshot of one source that holds no connection. The server looks the name up again when
// recording starts, so a source that has gone since makes build_input_stream fail.
class PulseSource final : public Device {
 public:
  explicit PulseSource(SourceInfo info) : info_(std::move(info)) {}

  Result<std::string> name() const override { return info_.name; }
  std::string description() const override {
    return info_.description.empty() ? info_.name : info_.description;
  }
  bool supports_input() const override { return true; }
  bool listed() const override { return !info_.monitor; }
  Result<InputConfig> default_input_config() const override {
    InputConfig c;
    c.sample_rate = info_.rate;
    c.channels = static_cast<uint16_t>(std::min<unsigned>(info_.channels, 2));
    c.format = SampleFormat::F32;
    return c;
  }
  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                          SampleFormat format, DataCallback data,
                                                          ErrorCallback error) override {
    if (format != SampleFormat::F32)
      return fail(std::string("sample format not supported here: ") + short_name(format));
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.sample_rate,
                        static_cast<uint8_t>(config.channels)};
    // The configured count is checked besides the spec, whose channel field has 8 bits: 258
    // channels would narrow to 2 there and look valid.
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
      return fail("invalid stream configuration");
    auto connection = Connection::open();
    if (!connection) return fail(connection.error());
    Connection& c = **connection;
    auto state = std::make_unique<StreamState>();
    state->data = std::move(data);
    state->error = std::move(error);
    state->channels = config.channels;
    state->loop = c.loop();
    state->stopping = true;  // until play()
    LoopLock lock(c.loop());
    pa_stream* stream = pa_stream_new(c.context(), "Talvo recording", &spec, nullptr);
    if (!stream) return fail(c.error_text());
    // The pointer stays good when `state` later moves into the stream object, since only the
    // unique_ptr moves.
    pa_stream_set_state_callback(stream, on_stream_state, state.get());
    pa_stream_set_read_callback(stream, on_stream_read, state.get());
    pa_buffer_attr attr{};
    // All bits set lets the server choose. Of these fields only maxlength and fragsize matter for
    // recording.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    // At 48000 Hz in stereo, 20 ms are 960 frames of 8 bytes, so 7680 bytes.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                PA_STREAM_START_CORKED);
    bool ready = false;
    if (pa_stream_connect_record(stream, info_.name.c_str(), &attr, flags) == 0) {
      c.wait_until([stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; });
      ready = pa_stream_get_state(stream) == PA_STREAM_READY;
    }
    if (!ready) {
      // Read first, since the calls below may change the context's last error.
      std::string why = c.error_text();
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      return fail("recording from " + info_.name + ": " + why);
    }
    auto out = std::make_unique<PulseInputStream>(std::move(*connection), stream, std::move(state));
    return std::unique_ptr<InputStream>(std::move(out));
  }

 private:
  SourceInfo info_;
};

// Only a failed Connection::open leads to the other host. A server that connects but does not
// answer a query gives an error or null instead.
class SoundServerHost final : public Host {
 public:
  explicit SoundServerHost(std::shared_ptr<Host> without_server)
      : without_server_(std::move(without_server)) {}

  Result<std::vector<DevicePtr>> devices() override {
    auto connection = Connection::open();
    if (!connection) return without_server_->devices();
    auto sources = list_sources(**connection);
    if (!sources) return fail(sources.error());
    std::vector<DevicePtr> out;
    out.reserve(sources->size());
    for (auto& s : *sources) out.push_back(std::make_shared<PulseSource>(std::move(s)));
    return out;
  }

  DevicePtr default_input_device() override {
    // This call can wait three times, for the connection, the default's name and the list, so up
    // to about 6 seconds at 2 seconds each.
    auto connection = Connection::open();
    if (!connection) return without_server_->default_input_device();
    auto name = default_source_name(**connection);
    auto sources = list_sources(**connection);
    if (!name || !sources) return nullptr;
    for (auto& s : *sources) {
      // Monitors are in this list too, so a default that is a monitor is found although listed()
      // is false for it.
      if (s.name == *name) return std::make_shared<PulseSource>(std::move(s));
    }
    return nullptr;
  }

  // The server's list is always current; ALSA's is made again where no server runs.
  void refresh_devices() override {
    if (!Connection::open()) without_server_->refresh_devices();
  }
  void prepare() override {
    if (!Connection::open()) without_server_->prepare();
  }

 private:
  std::shared_ptr<Host> without_server_;
};

}  // namespace

std::shared_ptr<Host> make_sound_server_host(std::shared_ptr<Host> without_server) {
  return std::make_shared<SoundServerHost>(std::move(without_server));
}

}  // namespace platform::audio
