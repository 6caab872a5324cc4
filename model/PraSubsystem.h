#pragma once
// Data of the fiducial pose subsystem, the part of FusionCoreModel that turns
// the observations of one image into the tracker's pose (PraData). Its
// operations are FusionCoreModel::initializePraSubsystem and
// FusionCoreModel::stepPraSubsystem (PraSubsystem.cpp); it computes only in
// the model of a PraModel (enablePra).
//
// Stand-in until the fiducial pose subsystem is built: initialise writes a zero
// PraData and a step computes nothing.

// Built-in parameters, copied into the model at construction.
struct PraParameters {
    double solveThreshold;   // matched + confirmed points needed for a solve
};

inline constexpr PraParameters defaultPraParameters{3.0};

// States kept from step to step; zeroed by FusionCoreModel::initialize.
struct PraState {
    unsigned char enabledBefore;
};
