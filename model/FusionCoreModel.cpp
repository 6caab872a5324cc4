// The generated numeric model is not built in yet: initialise and step do
// nothing, so every wrapper reports its zero start outputs.
#include "model/FusionCoreModel.h"

FusionCoreModel::FusionCoreModel() = default;
FusionCoreModel::~FusionCoreModel() = default;

void FusionCoreModel::initialize() {}

void FusionCoreModel::step() {}
