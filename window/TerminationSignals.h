#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal on the window's thread, so that a desktop
// logging out, a terminal closing or a kill ends the program the way closing its window does:
// a running export stops at once without leaving a partial file, a running scan stops, and the
// window closes. The handler only writes the signal's number into a socket that the event loop
// watches; everything else happens in the event loop. One instance per process.
class TTerminationSignals : public QObject {
    Q_OBJECT

  public:
    explicit TTerminationSignals(QObject* parent = nullptr);
    ~TTerminationSignals() override;

    // The first signal that arrived, 0 while none has.
    int Received() const { return received_; }

  signals:
    void Requested(int signalNumber);

  private:
    void ReadSignal();

    std::unique_ptr<QSocketNotifier> notifier_;
    int received_ = 0;
};
