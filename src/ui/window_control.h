#pragma once
// The window commands the frame sends to the toolkit's window, and what the window reports.

namespace trelvo {

enum class ResizeDirection { North, South, East, West, NorthEast, NorthWest, SouthEast, SouthWest };

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void start_drag() = 0;
  virtual void begin_resize(ResizeDirection direction) = 0;
  virtual void set_minimised(bool minimised) = 0;
  virtual void set_maximised(bool maximised) = 0;
  virtual bool maximised() const = 0;
  // Whether the primary button's press in this frame completed a double click (timed from the
  // input events themselves, so a slow frame does not lose it).
  virtual bool double_clicked() const = 0;
  // A close command becomes a close request, which the frame logic answers.
  virtual void close() = 0;
  virtual bool close_requested() const = 0;
  virtual void cancel_close() = 0;
  virtual void set_visible(bool visible) = 0;
  virtual void focus() = 0;
  // Repaint within this many seconds; the earliest request of a frame wins.
  virtual void request_repaint(double seconds) = 0;
  // Run the logic again within this many seconds, drawing a frame only when the logic then
  // asks for one. Without any request the window waits for input, the engine link, a job's
  // result or the tray.
  virtual void request_logic(double seconds) = 0;
};

}  // namespace trelvo
