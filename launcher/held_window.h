// The window held while an action or a check runs. The whole sequence, from a click to
// the end of the hold:
//
// 1. Input reaches the window: a click on a button, the close request, or the periodic
//    check's timer. The launcher asks `admit` what becomes of it:
//    - the window is not held: it runs now, under a hold of its own (`run`);
//    - held, a check: it does not run; the caller arms the next check, which waits for
//      its turn;
//    - held, a click made after the busy look came: dropped;
//    - held, any other click, or the close request at any time (the busy window does not
//      cover it): kept by the hold that took it.
// 2. The hold begins. The buttons keep the states they show: a click meets each button
//    as the window showed it. Displays the work asks for wait for the hold's end and
//    then show whole, text and buttons together (`show`).
// 3. Work that touches no Tcl and may wait on more than the kernel (a tool run, a
//    stop's grace) runs on a worker thread (`work`) while the window's thread handles
//    window, file and idle events, no timers: the window is drawn, and its input is
//    judged as in step 1. Once the hold has lasted its busy delay (its own: 0.3 s for an
//    action, 2 s for a check), the busy window covers the window with the system's busy
//    cursor and takes all input. Work that never blocks on anything but the kernel (a
//    read of /proc) runs on the window's thread, which then handles no events: input
//    waits for the hold's end or the event loop, and a check that finds what the window
//    shows starts no thread. When no worker can be had, for whatever reason, the work
//    runs on the window's thread too, without the busy look.
// 4. A message box lifts the hold while it is up (`box`, through a Lift), after the
//    events already made are handled as in step 5, whatever the hold changes: the window
//    shows the display the work asked for, without the busy window; the checks go on,
//    each in a hold of its own, and input is not deferred. Once the box is answered the
//    hold is given back as it was, with its delay counted from then and the input it
//    kept.
// 5. The hold ends. When it has something to show (a display other than the window's,
//    or its busy look to take away) or input it kept, the events already made are
//    handled first (each click meets the states its button showed), then the display
//    shows and the busy window goes. A hold that changes nothing leaves the events to
//    the event loop, where each click meets the same states, and asks nothing of the
//    display server. Only then is the input the hold kept acted on, in order, each as
//    new input: nothing once the window is gone, and a click only if its button is
//    enabled then (a second click on Iniciar sistema starts nothing more). However the
//    hold ends, also when letting go fails, the busy window goes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "launcher/window.h"

class HeldWindow {
  struct Kept {
    std::optional<Button> button;
    std::function<void()> again;
  };
  // One hold: the whole state of the held window.
  struct Frame {
    std::chrono::steady_clock::time_point since;
    std::chrono::milliseconds busy_after{0};
    bool busy_look = false;
    std::optional<ServerDisplay> deferred;  // to show at the end
    std::vector<Kept> kept;                 // input to act on after it
  };

 public:
  explicit HeldWindow(MainWindow& window) : window_(window) {}
  HeldWindow(const HeldWindow&) = delete;
  HeldWindow& operator=(const HeldWindow&) = delete;

  enum class Input { click, close, check };
  enum class Verdict { run, kept, dropped, next_turn };

  // Step 1: what becomes of input that reaches the window. When it is kept, `again`
  // runs it after the hold; `button` is the clicked one (none for the close request).
  Verdict admit(Input input, std::optional<Button> button, std::function<void()> again);

  // Steps 2 and 5: runs `action` with the window held, then acts on the input the hold
  // kept (which runs events and may destroy the window). What `action` or the hold
  // itself throws passes on, and the kept input is dropped with the hold.
  template <typename Action>
  void run(std::chrono::milliseconds busy_after, Action&& action) {
    run_held(busy_after, &call<Action>, &action);
  }

  // Step 3: runs `job`, which touches no Tcl, on a worker thread while the window's
  // thread handles the held window's events, when it `may_wait` on more than the
  // kernel; on the window's thread, running no events, when it may not, when the window
  // is not held, or when no worker can be had. What `job` throws is thrown here.
  template <typename Work>
  void work(bool may_wait, Work&& job) {
    if (may_wait) {
      work_on_thread(&call<Work>, &job);
    } else {
      job();
    }
  }

  // Step 2: shows `display` now, or at the end of the hold.
  void show(ServerDisplay display);

  // Step 4: a modal box titled APP_TITLE, with the hold lifted while it is up. Runs
  // events (Tk's own loop) until the user answers.
  std::string box(const char* icon, const char* type, const std::string& text);

  bool held() const { return frame_.has_value(); }

  // Lifts the hold for its own life and gives it back, however that life ends.
  class Lift {
   public:
    explicit Lift(HeldWindow& held);
    ~Lift();
    Lift(const Lift&) = delete;
    Lift& operator=(const Lift&) = delete;

   private:
    HeldWindow& held_;
    std::optional<Frame> saved_;  // the hold lifted, if there was one
  };

 private:
  template <typename F>
  static void call(void* f) {
    (*static_cast<std::remove_reference_t<F>*>(f))();
  }
  void run_held(std::chrono::milliseconds busy_after, void (*action)(void*), void* data);
  void work_on_thread(void (*job)(void*), void* data);
  // Lets the window go: events already made are handled while it is still held, when
  // it has something to show or input it kept, or `for_box`, then the display shows and
  // the busy window goes. Runs events then.
  void let_go(Frame& frame, bool for_box);

  MainWindow& window_;
  std::optional<Frame> frame_;
};
