#pragma once
// The one numeric model object that every Model wrapper embeds. It holds the
// input area, the output area, the state area with the fiducial observation
// rows, and four parts that can compute: the ImageSubmodel, the fiducial pose
// subsystem, the FusionSubmodel and the InertialSubmodel. The enable switches
// of ModelInputs decide which of them computes; each wrapper switches on one.
//
// Inputs, outputs, states and the sub-models live in one zero-filled block
// allocated by the constructor; initialize and step allocate nothing, read no
// configuration, take no locks and report no errors. One thread steps a model.
#include "model/areas/ModelRecords.h"
#include "model/PraSubsystem.h"

#include <memory>

struct InertialSubmodel;
struct FusionSubmodel;
struct ImageSubmodel;

// State area of the frame and the fiducial pose subsystem.
struct ModelState {
    // Rebuilt from observationIds and observationPoints at every step; row i
    // is slot i, so empty rows (id 0) may stand between used ones.
    FiducialObservation observations[fiducialObservationRows];
    PraState pra;
};

class FusionCoreModel {
public:
    // Copies the fiducial pose defaults and creates the three sub-models.
    // Inputs and outputs are left zero.
    FusionCoreModel();
    ~FusionCoreModel();

    FusionCoreModel(const FusionCoreModel&) = delete;
    FusionCoreModel& operator=(const FusionCoreModel&) = delete;

    // Start state of every part; callable again at any time. Called by each
    // wrapper constructor after it has set the enable switches.
    void initialize();
    // One step of every part, in a fixed order; each computes only while its
    // enable switch is set.
    void step();

    ModelInputs& inputs() { return *inputArea; }
    const ModelInputs& inputs() const { return *inputArea; }
    ModelOutputs& outputs() { return *outputArea; }
    const ModelOutputs& outputs() const { return *outputArea; }
    ModelState& state() { return *stateArea; }
    const ModelState& state() const { return *stateArea; }
    const PraParameters& praParameters() const { return *parameters; }
    // Null: no part of this system reports an error.
    const char* errorStatus() const { return error; }

    InertialSubmodel& inertialSubmodel() { return *inertial; }
    FusionSubmodel& fusionSubmodel() { return *fusion; }
    ImageSubmodel& imageSubmodel() { return *image; }

    // The fiducial pose subsystem (PraSubsystem.cpp): start state, and one
    // step that reads enablePra itself.
    void initializePraSubsystem();
    void stepPraSubsystem();

private:
    // Steps of the fiducial pose subsystem.
    void clearPraConstellation();
    void initializePraOutputs();
    void copyPraConstellation();
    void readPraDevicePlacement();
    void updatePraPose();

    struct Block;
    struct BlockDeleter {
        void operator()(Block* b) const;
    };

    std::unique_ptr<Block, BlockDeleter> block;
    ModelInputs* inputArea = nullptr;
    ModelOutputs* outputArea = nullptr;
    PraParameters* parameters = nullptr;
    ModelState* stateArea = nullptr;
    PraScratch* praScratch = nullptr;
    const char* error = nullptr;
    InertialSubmodel* inertial = nullptr;
    FusionSubmodel* fusion = nullptr;
    ImageSubmodel* image = nullptr;
};
