// kxlisten's one-line description of a Core packet: fused position, roll,
// pitch and yaw, attitude deviations in degrees, and the extension's counts;
// and of a fiducial pose packet, with or without a pose.
#include "model/outputs/CoreOutputs.h"
#include "model/outputs/PraData.h"
#include "net/UdpServer.h"
#include "support/UdpReceiver.h"
#include "tools/PacketListener.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace {

TEST(PacketListener, CoreLineWithAndWithoutExtension)
{
    kxtest::UdpReceiver receiver;
    UdpServer server{receiver.address()};
    CoreAhrsRecord record;
    CoreStateBlock block;
    // Points straight into the block, so the writes below fill the packet that sendCore gets.
    double* b = block.values;
    const double degree = 0.017453292519943295;
    // Built as Z times Y times X, so roll 10, pitch -20 and yaw 30 must come back in the line as
    // rpy=(10.000 -20.000 30.000).
    const Eigen::Matrix3d a = (Eigen::AngleAxisd(30 * degree, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(-20 * degree, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(10 * degree, Eigen::Vector3d::UnitX()))
                                  .toRotationMatrix();
    // Eigen stores matrices by column, so the nine values land in the block column after column; a
    // row-wise fill would give the transposed attitude.
    Eigen::Map<Eigen::Matrix3d>(b + CoreStateBlock::attitude) = a;
    b[CoreStateBlock::imuTick] = 4711;
    b[CoreStateBlock::trackingState] = 3;
    b[32] = 1.5;
    b[33] = -2.25;
    b[34] = 0.125;
    // The block holds the deviations in radians: 0.1 * degree goes in and sigma prints 0.1000.
    b[45] = b[46] = 0.1 * degree;
    b[47] = 0.5 * degree;
    b[CoreStateBlock::matchCount] = 12;
    b[279] = 4;
    b[CoreStateBlock::measurementAge] = 3;
    b[CoreStateBlock::measurementAccepted] = 1;

    ASSERT_TRUE(server.sendCore(7, 123, record, block, false, 0));
    auto datagram = receiver.next();
    ASSERT_TRUE(datagram);
    std::string line = kxtools::describePacket(datagram->bytes.data(), datagram->bytes.size());
    // A find result of 0 means the line starts with this text; what may follow it is left open
    // here.
    EXPECT_EQ(line.find("Core tick=4711 host=123us state=3 flags=0x0000 pos=(1.5000 -2.2500 0.1250) "
                        "rpy=(10.000 -20.000 30.000)deg sigma=(0.1000 0.1000 0.5000)deg"),
              0u)
        << line;
    EXPECT_EQ(line.find("matched="), std::string::npos);

    // The block is unchanged from the first send, so the counts that now appear come from the
    // extension flag alone.
    ASSERT_TRUE(server.sendCore(7, 123, record, block, true, 4700));
    datagram = receiver.next();
    ASSERT_TRUE(datagram);
    line = kxtools::describePacket(datagram->bytes.data(), datagram->bytes.size());
    EXPECT_NE(line.find(" targetsTick=4700 entries=4 matched=12 selected=4 age=3 accepted=1"), std::string::npos)
        << line;
}

TEST(PacketListener, PoseLineSaysWhenThereIsNoPose)
{
    kxtest::UdpReceiver receiver;
    UdpServer server{receiver.address()};
    PraData pra;
    pra.imageTick = 880;
    pra.rowCount = 5;
    pra.matchedCount = 4;
    pra.selectedCount = 12;
    pra.gdop = 2.5;
    pra.fitError = 0.00125;
    pra.position[0] = 1.25;
    pra.position[1] = -0.5;
    pra.position[2] = 2.0;
    // The position stays filled in both rounds, so it is the status that decides between the pose
    // and "no pose".
    for (const double status : {1.0, 0.0}) {
        pra.status = status;
        ASSERT_TRUE(server.sendPra(pra));
        const auto datagram = receiver.next();
        ASSERT_TRUE(datagram);
        const std::string line = kxtools::describePacket(datagram->bytes.data(), datagram->bytes.size());
        const std::string head = "Pose tick=880 status=" + std::to_string(static_cast<int>(status)) +
                                 " rows=5 matched=4 selected=12 gdop=2.500 fitError=0.00125";
        // Compares the whole line, so a position printed after status 0 would fail.
        EXPECT_EQ(line, head + (status != 0.0 ? " pos=(1.2500 -0.5000 2.0000)" : " no pose"));
    }
}

} // namespace
