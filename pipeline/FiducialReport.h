#pragma once
// The line that tells a tracker it tracks without fiducials, shared by the
// tracking threads and by the trackers that run their own fusion core.
#include "model/fiducial/PseFile.h"

#include <string>

// When the constellation loaded from path holds no fiducial, prints
// "No fiducials: <path>: <reason>" tagged with the tracker; else nothing.
// Called once per load, by a tracker whose mode uses fiducials.
void reportMissingFiducials(int index, const std::string& path, const ConstellationLoad& load);
