/*
 * Turns one camera image per step into fiducial slots and an exposure decision. The image is
 * copied into a working buffer, searched coarsely for boxes, and each box that is not skipped is
 * cut out and analysed at full resolution into the slot of the same index. Flags remember which
 * stage last left results behind, so that these are cleared when the stage no longer applies. The
 * exposure decision is written last, because clearing the slots also zeroes it.
 */
#include "model/fiducial/ImageSubmodel.h"

#include <algorithm>
#include <cstring>

using namespace fiducial;

namespace {

constexpr int maxWorkingPixels = image1280x1024Bytes;

std::int16_t boxValue(int v)
{
    return static_cast<std::int16_t>(std::clamp(v, 0, 32767));
}

// Full-resolution span of a blob's reduced cells (first counted from 1),
// clamped to the image. A reduced cell samples the third pixel of its four,
// so a square whose edge falls on a cell's last pixel has its first dark
// pixel there; the span starts one pixel before that cell to keep a bright
// border before the square whatever its phase on the grid.
void boxSpan(int first, int cells, int imageSide, int& start, int& length)
{
    // With a scale of 4, first 10 and 5 cells give start 39, end 59 and length 21: four pixels per
    // cell and the one in front.
    start = std::max(boxScale * first - 1, 1);
    const int end = std::min(boxScale * (first + cells) - 1, imageSide);
    // A span that starts past the image side becomes empty instead of negative.
    length = std::max(end - start + 1, 0);
}

} // namespace

ImageSubmodel::ImageSubmodel()
    : workingImage(maxWorkingPixels),
      reduced(maxReducedPixels),
      energy(maxReducedPixels),
      edges(maxReducedPixels)
{
}

void ImageSubmodel::zeroStates()
{
    enabled = false;
    candidateStageActive = false;
    exposureStageActive = false;
    exposureState = 0;
    voteSum = 0;
    candidates = 0;
    candidateList.fill(CandidateBox{});
    groups.fill(0);
    votes.fill(0);
    groupFound.fill(false);
}

void ImageSubmodel::initialize(CandidateOutputs& outputs)
{
    resetOutputs(outputs);
}

void ImageSubmodel::step(std::uint8_t whiteCenterEyes, std::uint8_t autoExposure,
                         std::uint16_t filterFidMod, const std::uint8_t* image640x480,
                         const std::uint8_t* image1280x960, const std::uint8_t* image1280x1024,
                         std::uint16_t imageType, CandidateOutputs& outputs, std::uint8_t enableImage)
{
    if (enableImage) {
        enabled = true;
        const std::uint8_t* source = image1280x1024;
        workingWidth = 1280;
        workingHeight = 1024;
        if (imageType == 10) {
            source = image640x480;
            workingWidth = 640;
            workingHeight = 480;
        } else if (imageType == 40) {
            source = image1280x960;
            workingHeight = 960;
        }
        // Rows are copied without gaps, so the source must hold at least width times height bytes.
        std::memcpy(workingImage.data(), source, static_cast<std::size_t>(workingWidth) * workingHeight);
        const CandidateSwitches switches{whiteCenterEyes != 0, filterFidMod, autoExposure != 0};
        processFrame(switches, outputs);
    } else if (enabled) {
        // Switching the part off restores the initial outputs.
        if (candidateStageActive)
            resetOutputs(outputs);
        if (exposureStageActive) {
            exposureState = 0;
            exposureStageActive = false;
        }
        // Cleared outside both conditions above, since a brightness decision can stand without any
        // candidate results. Clearing enabled then makes further disabled steps do nothing.
        outputs.exposureDecision = 0;
        enabled = false;
    }
}

void ImageSubmodel::processFrame(const CandidateSwitches& switches, CandidateOutputs& outputs)
{
    detectCandidates();
    if (candidates != 0)
        analyseCandidates(switches, outputs);
    else if (candidateStageActive)
        resetOutputs(outputs);

    // A count of 0 covers images without candidates as well as images whose candidates all failed.
    if (outputs.count == 0 && switches.autoExposure) {
        exposureStageActive = true;
        const double mean = columnMeans(workingImage.data(), workingWidth, workingHeight);
        // Means from 100 to 156, both included, ask for no change: 90 gives 1, 156 gives 0 and 160
        // gives -1.
        exposureState = mean < 100.0 ? 1 : mean > 156.0 ? -1 : 0;
    } else if (exposureStageActive) {
        exposureState = 0;
        exposureStageActive = false;
    }
    // With auto exposure off exposureState is 0 here, so an image without a fiducial asks for no
    // change.
    outputs.exposureDecision = outputs.count != 0 ? voteSum : exposureState;
}

void ImageSubmodel::detectCandidates()
{
    downsampleImage(workingImage.data(), workingWidth, workingHeight, reduced.data(), reducedWidth,
                    reducedHeight);
    computeEdgeMap(reduced.data(), reducedWidth, reducedHeight, energy.data(), edges.data());
    const int blobs =
        findCoarseBlobs(edges.data(), reducedWidth, reducedHeight, coarseWorkspace, coarseTable.data());
    candidates = 0;
    candidateList.fill(CandidateBox{-boxScale, -boxScale, -boxScale, -boxScale});
    for (int i = 0; i < blobs; ++i) {
        const CoarseBlob& blob = coarseTable[i];
        if (!blob.valid)
            continue;
        // Invalid blobs leave no gap: the list is packed, and candidates may end below blobs.
        CandidateBox& box = candidateList[candidates++];
        boxSpan(blob.top, blob.height, workingHeight, box.row, box.height);
        boxSpan(blob.left, blob.width, workingWidth, box.column, box.width);
    }
    orderAndGroupCandidates(candidateList.data(), groups.data(), candidates);
}

void ImageSubmodel::analyseCandidates(const CandidateSwitches& switches, CandidateOutputs& outputs)
{
    // The reset has to come first, as it clears the flag that the next line sets. Slots not
    // written below keep its zeros.
    resetOutputs(outputs);
    candidateStageActive = true;
    votes.fill(0);
    groupFound.fill(false);

    for (int i = 0; i < candidates; ++i) {
        const CandidateBox& box = candidateList[i];
        const float originX = static_cast<float>(box.column - 1);
        const float originY = static_cast<float>(box.row - 1);
        float* points = outputs.points[i];
        // Relies on the list running from the largest box down, so an enclosing box is tried
        // before those nested in it. A skipped slot keeps box, id and valid at zero and gets only
        // points.
        if (groupFound[groups[i]]) {
            // A fiducial of this group was found: the nested box stays empty.
            for (int k = 0; k < 3; ++k) {
                points[2 * k] = originX;
                points[2 * k + 1] = originY;
            }
            continue;
        }
        // The analysis may invert its region in place, so it gets a copy: nested boxes and the
        // later brightness mean still need the working image unchanged.
        extractCandidateRegion(workingImage.data(), workingWidth, workingHeight, box.row, box.column,
                               box.height, box.width, workspace);
        const CandidateResult result = analyseCandidate(workspace, switches);
        std::int16_t* slotBox = outputs.boxes[i];
        // The corner is counted from 0, the points below from 1: for box column 39 the slot holds
        // 38, while region column 1 becomes 38 + 1 = 39. A point that was not computed is 0 and
        // lands on the corner.
        slotBox[0] = boxValue(box.column - 1);
        slotBox[1] = boxValue(box.row - 1);
        slotBox[2] = boxValue(box.width);
        slotBox[3] = boxValue(box.height);
        for (int k = 0; k < 3; ++k) {
            points[2 * k] = originX + result.points[k].column;
            points[2 * k + 1] = originY + result.points[k].row;
        }
        outputs.ids[i] = result.id;
        outputs.valid[i] = result.found;
        votes[i] = result.vote;
        // Set on success only, so a failed outer box still leaves the boxes nested in it to be
        // tried.
        if (result.found)
            groupFound[groups[i]] = true;
    }

    int count = 0;
    int voteTotal = 0;
    // Slots past the candidates hold zeros and add nothing. A vote counts even where no fiducial
    // was found; a total of 200 is stored as 127.
    for (int i = 0; i < candidateSlots; ++i) {
        count += outputs.valid[i];
        voteTotal += votes[i];
    }
    outputs.count = static_cast<std::uint8_t>(count);
    // The votes of 250 slots do not fit 8 bits: saturate instead of wrapping.
    voteSum = static_cast<std::int8_t>(std::clamp(voteTotal, -128, 127));
}

void ImageSubmodel::resetOutputs(CandidateOutputs& outputs)
{
    std::memset(outputs.points, 0, sizeof outputs.points);
    std::memset(outputs.boxes, 0, sizeof outputs.boxes);
    std::memset(outputs.ids, 0, sizeof outputs.ids);
    std::memset(outputs.valid, 0, sizeof outputs.valid);
    outputs.count = 0;
    outputs.exposureDecision = 0;
    voteSum = 0;
    candidateStageActive = false;
}
