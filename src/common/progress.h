#pragma once

// Receives the progress of a long operation as a value within the range the operation was given.
class ProgressUpdateSink {
 public:
  virtual void UpdateProgress(double value) = 0;
  virtual ~ProgressUpdateSink() = default;
};

// Asked between units of work; answering true stops the operation with status kQvAborted.
class Abort_Tester {
 public:
  virtual bool ShouldAbort() = 0;
  virtual ~Abort_Tester() = default;
};
