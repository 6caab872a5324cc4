// Record construction and the creation seams that let tests replace the
// estimator and the models.
#include "model/IpModel.h"
#include "model/ModelFactory.h"
#include "records/Records.h"
#include "support/FakeModels.h"
#include "support/FakeVins.h"
#include "vins/libvins.h"

#include "calibration/Calibration.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

TEST(Records, ConstructionValues)
{
    TargetData targets;
    // The buffer is as long as both arrays together, so it is large enough for either comparison;
    // each memcmp then uses the length of its own array.
    const std::vector<std::uint8_t> zeros(sizeof(targets.ids) + sizeof(targets.points), 0);
    EXPECT_EQ(targets.count, 0u);
    EXPECT_EQ(std::memcmp(targets.ids, zeros.data(), sizeof(targets.ids)), 0);
    EXPECT_EQ(std::memcmp(targets.points, zeros.data(), sizeof(targets.points)), 0);
    // Row 249 is the last of 250 and column 3 the last of a box, so this checks the far end of the
    // table.
    EXPECT_EQ(targets.boxes[249][3], 0);
    EXPECT_EQ(targets.valid[249], 0);

    VinsState state;
    // This field starts at -1.0, not at zero like its neighbours, so a record that was merely
    // zero-filled would fail here.
    EXPECT_EQ(state.lastGpsTime, -1.0);
    EXPECT_EQ(state.status, 0);
    EXPECT_EQ(state.features[39][2], 0.0f);

    ImageData image;
    image.pixels.assign(1000, 7);
    // The address must be taken before the move; a copy would have storage of its own and the
    // comparison would fail.
    const std::uint8_t* buffer = image.pixels.data();
    ImageData moved = std::move(image);
    EXPECT_EQ(moved.pixels.data(), buffer);  // the buffer moves, it is not copied
}

TEST(Seams, LibvinsFactoryHandsOutTheFakeWhileInstalled)
{
    {
        // The inner block limits the fake's life: it has to exist before createLibvins() runs, and
        // be gone before the second call below.
        ScopedFakeVins fake;
        fake.script->setState([] {
            VinsState s;
            s.status = 2;
            return s;
        }());
        auto vins = createLibvins();
        VinsState out;
        ASSERT_TRUE(vins->getState(out));
        EXPECT_EQ(out.status, 2);
        const double acceleration[3] = {1, 2, 3};
        const double rate[3] = {4, 5, 6};
        vins->addImu(acceleration, rate, 0.5, 42);
        ASSERT_EQ(fake.script->imuCalls().size(), 1u);
        EXPECT_EQ(fake.script->imuCalls()[0].counter, 42u);
        EXPECT_EQ(fake.script->created(), 1);
    }
    // Restored: the estimator as built in (no state yet from a fresh one).
    auto vins = createLibvins();
    // This has to come first, because a null pointer would also pass the cast check that follows.
    ASSERT_NE(vins, nullptr);
    EXPECT_EQ(dynamic_cast<FakeVins*>(vins.get()), nullptr);
}

TEST(Seams, ModelFactoryHandsOutFakesWhileInstalled)
{
    SensorCalibration calibration;
    {
        ScopedFakeModels fake;
        CoreStateBlock block;
        block.values[CoreStateBlock::trackingState] = 3.0;
        fake.script->setCoreOutputs(CoreAhrsRecord{}, block);
        FusionCoreSettings settings;
        settings.positionTracking = 1;
        auto core = modelFactory()->createKxCoreModel(1, 0.005, calibration, "env.cfg", settings);
        ImuPacket imu;
        imu.tick = 77;
        // Null ids and points make the fake record a call without targets; 77 serves as the
        // packet's tick and as the sync value checked below.
        core->setInputs(imu, nullptr, nullptr, 0, 77);
        core->step();
        CoreAhrsRecord record;
        CoreStateBlock out;
        core->getOutputs(record, out);
        EXPECT_EQ(out.values[CoreStateBlock::trackingState], 3.0);
        EXPECT_EQ(core->getSettings().positionTracking, 1);
        ASSERT_EQ(fake.script->coreInputs().size(), 1u);
        EXPECT_EQ(fake.script->coreInputs()[0].syncValue, 77u);
        EXPECT_EQ(fake.script->coreSteps(), 1);
        EXPECT_EQ(fake.script->coreCreations()[0].constellationPath, "env.cfg");
    }
    auto ip = modelFactory()->createIpModel(true, 1, true, calibration);
    // FakeIpModel derives from the interface and not from IpModel, so the cast would give null if
    // the fake factory were still installed.
    EXPECT_NE(dynamic_cast<IpModel*>(ip.get()), nullptr);
}

TEST(Seams, ImageModelRefusesAnImageOfTheWrongSize)
{
    SensorCalibration calibration;
    IpModel model(true, 1, true, calibration);
    // One byte more than 640 x 480 = 307200, hence the 307201 in the expected message.
    std::vector<std::uint8_t> pixels(640 * 480 + 1);
    try {
        model.setImage(pixels.data(), pixels.size(), 10);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // FakeIpModel::setImage throws the same text, so a change to the wording has to be made in
        // both.
        EXPECT_STREQ(e.what(), "Bad image size - expected 307200, got 307201");
    }
    model.setImage(pixels.data(), pixels.size(), 12);  // other codes are ignored
    model.setImage(pixels.data(), 640 * 480, 10);
}
