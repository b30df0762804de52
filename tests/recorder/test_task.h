// The task that the recorder tests' kernels run.
#pragma once

#include <string>

#include "kovard/kernova.h"

namespace kovard::rectest {

// A task of type 2 ("ScSi"), run 1, with the file stem "stem".
inline TaskDescription TestTask(std::string name) {
  TaskDescription task;
  task.nTaskType = 2;
  task.nRunNumber = 1;
  task.strTypeName = "ScSi";
  task.strTaskName = std::move(name);
  task.strFileStem = "stem";
  return task;
}

}  // namespace kovard::rectest
