/*
 * Builds, resets and steps the numeric model inside one zero-filled allocation. The constructor
 * places all areas and sub-models in that block and keeps plain pointers into it. initialize then
 * sets the start state and must run before the first step. A step runs the inertial part, rebuilds
 * the observation rows from the inputs, then runs the fusion, fiducial pose and image parts; they
 * share data through the input, output and state areas.
 */
#include "model/FusionCoreModel.h"

#include "model/fusion/FusionSubmodel.h"
#include "model/fiducial/ImageSubmodel.h"
#include "model/inertial/InertialSubmodel.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

// A part that is an aggregate (or trivially constructible) begins its life as
// the zero bytes of the allocation, so building a model touches none of its
// megabytes of image and table memory; any other part is value-initialised.
template <typename T>
constexpr bool zeroBytesSuffice = std::is_aggregate_v<T> || std::is_trivially_default_constructible_v<T>;

// For a type that may start as zero bytes no constructor runs and no memory is written, so storage
// must still hold the zeros from calloc.
template <typename T>
T* startLife(void* storage)
{
    if constexpr (zeroBytesSuffice<T>)
        return std::launder(static_cast<T*>(storage));
    else
        return ::new (storage) T();
}

template <typename T>
void endLife(T* object)
{
    if constexpr (!std::is_trivially_destructible_v<T>)
        object->~T();
}

} // namespace

// The sub-models sit in raw aligned bytes, so destroying or freeing the block never runs their
// destructors; the model's destructor does that through endLife.
struct FusionCoreModel::Block {
    ModelInputs inputs;
    ModelOutputs outputs;
    PraParameters praParameters;
    ModelState state;
    PraScratch praScratch;
    alignas(InertialSubmodel) unsigned char inertialStorage[sizeof(InertialSubmodel)];
    alignas(FusionSubmodel) unsigned char fusionStorage[sizeof(FusionSubmodel)];
    alignas(ImageSubmodel) unsigned char imageStorage[sizeof(ImageSubmodel)];
};

static_assert(std::is_aggregate_v<ModelInputs> && std::is_aggregate_v<ModelOutputs> &&
                  std::is_aggregate_v<ModelState> && std::is_aggregate_v<PraParameters>,
              "the model areas begin their life as zero bytes");
static_assert(std::is_trivially_copyable_v<ModelState>, "initialize zeroes the state area bytewise");
static_assert(std::is_aggregate_v<PraScratch>, "the pose subsystem's scratch begins its life as zero bytes");

void FusionCoreModel::BlockDeleter::operator()(Block* b) const
{
    std::free(b);
}

FusionCoreModel::FusionCoreModel()
{
    void* memory = std::calloc(1, sizeof(Block));
    if (memory == nullptr)
        throw std::bad_alloc();
    // Ownership is taken before any sub-model constructor runs, so the memory is freed if one of
    // them throws.
    block.reset(std::launder(static_cast<Block*>(memory)));
    inputArea = &block->inputs;
    outputArea = &block->outputs;
    parameters = &block->praParameters;
    stateArea = &block->state;
    praScratch = &block->praScratch;

    *parameters = defaultPraParameters;
    inertial = startLife<InertialSubmodel>(block->inertialStorage);
    fusion = startLife<FusionSubmodel>(block->fusionStorage);
    image = startLife<ImageSubmodel>(block->imageStorage);
}

// Ends the sub-models in reverse order of creation; the block member is destroyed after this body,
// so their storage is still valid here.
FusionCoreModel::~FusionCoreModel()
{
    endLife(image);
    endLife(fusion);
    endLife(inertial);
}

void FusionCoreModel::initialize()
{
    ModelOutputs& out = *outputArea;

    error = nullptr;
    // Only the state area is wiped: the inputs, with the enable switches a wrapper has already
    // set, survive. Zeroed observation rows have id 0 and so count as empty.
    std::memset(static_cast<void*>(stateArea), 0, sizeof(ModelState));

    inertial->errorStatus = &error;
    inertial->zeroStates();

    fusion->errorStatus = &error;
    fusion->zeroStates();
    // Must follow zeroStates, which clears these same eight bytes.
    for (int i = 0; i < 8; ++i)
        fusion->changeDetectorMemory[i] = initialChangeDetectorMemory[i];

    image->errorStatus = &error;
    image->zeroStates();

    inertial->initialize(out.inertial.insOutStopRecord, out.inertial.insOutDistance);
    fusion->initialize(out.core.record, out.core.block, out.fusionOutput);
    initializePraSubsystem();

    image->initialize(out.candidates);

    image->exposureState = 0;
    out.candidates.exposureDecision = 0;
    inertial->insCounterA = InertialParameters::insCounterRestart;
    inertial->insCounterB = InertialParameters::insCounterRestart;
}

void FusionCoreModel::step()
{
    ModelInputs& in = *inputArea;
    ModelOutputs& out = *outputArea;

    inertial->step(in.dt, in.deltaAngle, in.deltaVelocity, in.auxiliaryTriple, in.auxiliaryFlag,
                   in.profile, out.inertial, in.enables.enableInertial);

    // Filled before the fusion step, which reads these rows. Slots keep their position: id 17 in
    // slot 3 becomes rows[3] with id 17.0f, its six numbers going to x1, y1, x2, y2, x3, y3.
    FiducialObservation* rows = stateArea->observations;
    for (int i = 0; i < fiducialObservationRows; ++i) {
        const float* p = in.observationPoints[i];
        rows[i] = {static_cast<float>(in.observationIds[i]), p[0], p[1], p[2], p[3], p[4], p[5]};
    }

    fusion->step(out.core.record, out.core.block, in.newDataCounter, in.deltaAngle,
                 in.deltaVelocity, in.dt, in.syncValue, stateArea->observations,
                 in.observationTick, in.reservedInput, in.tick, in.platformAttitude,
                 in.constellation, in.deviceTable, out.fusionOutput, in.enables.enableFusion);

    stepPraSubsystem();

    image->step(in.whiteCenterEyes, in.autoExposure, in.filterFidMod, in.image640x480,
                in.image1280x960, in.image1280x1024, in.imageType, out.candidates,
                in.enables.enableImage);
}
