#include "launcher/held_window.h"

#include <tcl.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace {

// What the window's thread handles while it waits for held work: drawing, and input,
// which the buttons judge by the states they show and the busy window takes. No
// timers: the periodic check waits for its turn.
constexpr int kHeldEvents = TCL_WINDOW_EVENTS | TCL_FILE_EVENTS | TCL_IDLE_EVENTS;

}  // namespace

HeldWindow::Verdict HeldWindow::admit(Input input, std::optional<Button> button,
                                      std::function<void()> again) {
  if (!frame_) return Verdict::run;
  if (input == Input::check) return Verdict::next_turn;
  if (input == Input::click && frame_->busy_look) return Verdict::dropped;
  frame_->kept.push_back({button, std::move(again)});
  return Verdict::kept;
}

void HeldWindow::run_held(std::chrono::milliseconds busy_after, void (*action)(void*), void* data) {
  std::vector<Kept> kept;
  {
    // The hold ends however the action ends; only an action that returned gets its
    // kept input acted on.
    struct Hold {
      HeldWindow& held;
      bool ended = false;
      ~Hold() {
        if (ended || !held.frame_) return;
        Frame frame = std::move(*held.frame_);
        held.frame_.reset();
        // Out of memory while letting go: the hold is over all the same, and the busy
        // window, which would take every click for good, goes whatever the display met.
        try {
          if (frame.deferred && held.window_.exists()) held.window_.show(*frame.deferred);
        } catch (...) {
        }
        try {
          if (frame.busy_look) held.window_.busy_forget();
        } catch (...) {
        }
      }
    } hold{*this};
    frame_.emplace();
    frame_->since = std::chrono::steady_clock::now();
    frame_->busy_after = busy_after;
    action(data);
    let_go(*frame_, false);
    kept = std::move(frame_->kept);
    frame_.reset();
    hold.ended = true;
  }
  for (Kept& next : kept) {
    if (!window_.exists()) return;
    if (next.button && !window_.enabled(*next.button)) continue;
    next.again();
  }
}

void HeldWindow::let_go(Frame& frame, bool for_box) {
  if (!window_.exists()) return;
  if (frame.deferred && window_.shows(*frame.deferred)) frame.deferred.reset();
  // What the system holds for the window now (on X11, Tk's update asks the server for
  // the events it has made so far) is handled while the window is still held: each
  // click meets the state its button showed when it was made. When nothing changes and
  // nothing was kept, the event loop meets them the same way, at no cost to the check.
  // Not so before a box: its own loop (MessageBoxW's on Windows) would act on a click
  // made while the window's thread was busy, with the hold lifted, while the box is up.
  if (for_box || frame.deferred || frame.busy_look || !frame.kept.empty()) {
    window_.handle_pending_events();
  }
  if (frame.deferred) window_.show(*frame.deferred);
  frame.deferred.reset();
  if (frame.busy_look) window_.busy_forget();
  frame.busy_look = false;
}

void HeldWindow::show(ServerDisplay display) {
  if (frame_) {
    frame_->deferred = display;
  } else {
    window_.show(display);
  }
}

std::string HeldWindow::box(const char* icon, const char* type, const std::string& text) {
  // A box waits for the user, who must see the window as it is.
  const Lift lift(*this);
  return window_.box(icon, type, text);
}

HeldWindow::Lift::Lift(HeldWindow& held) : held_(held) {
  if (!held_.frame_) return;
  // The events already made are judged while the window is still held.
  held_.let_go(*held_.frame_, true);
  saved_ = std::move(held_.frame_);
  held_.frame_.reset();
}

HeldWindow::Lift::~Lift() {
  if (!saved_) return;
  // The hold goes on as it was, its busy delay counted from the answer.
  saved_->since = std::chrono::steady_clock::now();
  saved_->busy_look = false;
  held_.frame_ = std::move(saved_);
}

void HeldWindow::work_on_thread(void (*job)(void*), void* data) {
  if (!frame_) {
    job(data);
    return;
  }
  struct Outcome {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr error;
  } outcome;
  std::optional<std::thread> worker;
  try {
    worker.emplace([&outcome, job, data] {
      std::exception_ptr error;
      try {
        job(data);
      } catch (...) {
        error = std::current_exception();
      }
      const std::lock_guard<std::mutex> guard(outcome.lock);
      outcome.error = error;
      outcome.done = true;
      outcome.finished.notify_one();
    });
  } catch (...) {
    // No worker to be had, whatever the reason: the work holds the window's thread,
    // as it would anyway.
  }
  if (!worker) {
    job(data);
    return;
  }
  struct Join {
    std::thread& thread;
    ~Join() { thread.join(); }
  } join{*worker};
  for (;;) {
    while (Tcl_DoOneEvent(kHeldEvents | TCL_DONT_WAIT) != 0) {
    }
    if (frame_ && !frame_->busy_look &&
        std::chrono::steady_clock::now() - frame_->since >= frame_->busy_after) {
      frame_->busy_look = true;
      window_.busy_hold();
    }
    std::unique_lock<std::mutex> guard(outcome.lock);
    if (outcome.finished.wait_for(guard, std::chrono::milliseconds(10),
                                  [&outcome] { return outcome.done; })) {
      break;
    }
  }
  if (outcome.error) std::rethrow_exception(outcome.error);
}
