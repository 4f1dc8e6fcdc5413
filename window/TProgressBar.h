#pragma once

#include <QElapsedTimer>
#include <QProgressBar>
#include <QTimer>

// The window's progress bar, with the semantics the workflow counts on: Min, Max, Position and
// Step are plain integers, Position always lies within [Min, Max], StepIt starts over at Min on
// reaching Max. QProgressBar draws an empty range as a moving busy indicator; this bar never
// does: a Max equal to Min draws as a bar standing at its start.
//
// Min, Max and Position as set are drawn at once. A step (StepIt, StepBy, StepTo) is drawn at once
// only when a frame's time has passed since the bar was last drawn, and otherwise when that time is
// up, as events are next processed: the ticks of a walk or a comparison step thousands of times a
// second, and QProgressBar repaints on the spot at every change it can show, which cost more than
// the comparison itself.
class TProgressBar : public QProgressBar {
    Q_OBJECT
    Q_PROPERTY(int Min READ Min WRITE SetMin)
    Q_PROPERTY(int Max READ Max WRITE SetMax)
    Q_PROPERTY(int Position READ Position WRITE SetPosition)
    Q_PROPERTY(int Step READ Step WRITE SetStep)

  public:
    explicit TProgressBar(QWidget* parent = nullptr);

    int Min() const { return min_; }
    int Max() const { return max_; }
    int Position() const { return position_; }
    int Step() const { return step_; }

    // Both throw std::out_of_range ("TProgressBar property out of range") when Min would come to
    // lie above Max, and leave the bar as it was.
    void SetMin(int min);
    void SetMax(int max);

    // Clamped into [Min, Max].
    void SetPosition(int position);
    void SetStep(int step) { step_ = step; }

    // Position advances by Step; when it reaches Max it starts over at Min.
    void StepIt();
    // Position advances by `delta`, held at Max.
    void StepBy(int delta);
    // Position moves to `position`, clamped into [Min, Max], and is drawn as a step is: for a
    // caller that sets it thousands of times a second, such as the export after every line.
    void StepTo(int position);

  private:
    // Hands the range and the position to QProgressBar, which draws them.
    void Redraw();
    // Redraws now if a frame's time has passed since the last Redraw, or else once it has.
    void RedrawStep();

    QElapsedTimer sinceRedraw_;
    QTimer pendingRedraw_;

    int min_ = 0;
    int max_ = 100;
    int position_ = 0;
    int step_ = 1;
};
