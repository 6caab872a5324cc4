#pragma once
// One row of the model's observation table, built from one observation slot:
// [id, x1, y1, x2, y2, x3, y3]. Id 0 marks an empty row; other ids are looked
// up among the point identifiers (parameter 5) of the constellation table.
// The table always has 250 rows and rows keep their slot positions.

struct FiducialObservation {
    float id = 0.0f;
    float x1 = 0.0f, y1 = 0.0f;
    float x2 = 0.0f, y2 = 0.0f;
    float x3 = 0.0f, y3 = 0.0f;
};

static_assert(sizeof(FiducialObservation) == 28, "FiducialObservation layout");

constexpr int fiducialObservationRows = 250;
