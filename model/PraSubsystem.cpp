// Stand-in for the fiducial pose subsystem: start state only.
#include "model/FusionCoreModel.h"

void FusionCoreModel::initializePraSubsystem()
{
    outputs().pra = PraData{};
}

void FusionCoreModel::stepPraSubsystem() {}
