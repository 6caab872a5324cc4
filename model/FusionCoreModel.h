#pragma once
// The numeric model embedded in every Model wrapper. Inputs are written into
// the model before step and outputs read after it; initialize puts every
// enabled part into its start state.

class FusionCoreModel {
public:
    FusionCoreModel();
    ~FusionCoreModel();

    FusionCoreModel(const FusionCoreModel&) = delete;
    FusionCoreModel& operator=(const FusionCoreModel&) = delete;

    void initialize();
    void step();
};
