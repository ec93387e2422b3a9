#pragma once
// The process clock. The app runs on the monotonic system clock; tests install a manual clock
// and move time forward themselves, so timers, delays and time-outs never need real sleeping.

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since an arbitrary start.
  virtual double now() const = 0;
  virtual bool isManual() const { return false; }
};

class SystemClock final : public Clock {
 public:
  double now() const override;
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 0.0) : now_(start) {}
  double now() const override;
  bool isManual() const override { return true; }
  // Moves time forward; never backward. Prefer RunLoop::advance, which also fires timers.
  void set(double seconds);

 private:
  double now_;
};

// The clock in force (the system clock unless a test installed another).
Clock& clock();
void setClock(Clock* clock);  // nullptr restores the system clock

// Installs a manual clock for the lifetime of the scope (tests).
class ScopedManualClock {
 public:
  explicit ScopedManualClock(double start = 0.0);
  ~ScopedManualClock();
  ManualClock& clock() { return clock_; }

 private:
  ManualClock clock_;
};

}  // namespace platform
