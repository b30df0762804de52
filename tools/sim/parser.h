// Reading a model file (the format is described in tools/sim/README.md).
#pragma once

#include <istream>
#include <stdexcept>
#include <string>

#include "tools/sim/model.h"

namespace kovard::sim {

// A fault of a model; line is the 1-based line of the model file, 0 when the
// fault belongs to the model as a whole.
class ModelError : public std::runtime_error {
 public:
  ModelError(int line, const std::string& message);
  int Line() const { return m_line; }
  const std::string& Message() const { return m_message; }

 private:
  int m_line;
  std::string m_message;
};

// Parses a number with an optional scale suffix (f p n u m k meg g t, any case):
// "4.7k", "100n", "1e-3", "2meg". False unless the whole text is a finite number.
bool ParseNumber(const std::string& text, double& value);

// Reads a whole model; throws ModelError.
Model ParseModel(std::istream& in);
// The model of one value of its .step: the parameter set to value and the model
// read again, or the element's value replaced. Throws ModelError.
Model WithStepValue(const Model& model, double value);

// Reads the model file at path; throws ModelError (line 0 when it cannot be read).
Model LoadModel(const std::string& path);

}  // namespace kovard::sim
