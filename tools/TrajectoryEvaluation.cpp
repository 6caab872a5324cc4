/*
 * Scores estimated states against ground truth and prints the result as a table.
 * evaluateTrajectory indexes the truth by tick, picks an anchor state, derives one fixed transform
 * from it, and then accumulates errors over the matched states from the anchor on. Totals, scale
 * and image statistics follow from those sums. readGroundTruth and estimatedState prepare its two
 * main inputs, and formatMetrics turns the returned metrics into text. The anchor must be found
 * before anything else is computed, since path lengths, alignment and the averages all rest on it.
 */
#include "tools/TrajectoryEvaluation.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace kxtools {

namespace {

constexpr double radToDeg = 180.0 / std::numbers::pi;
constexpr double infinity = std::numeric_limits<double>::infinity();

// This matrix is its own inverse, so the same product that maps the internal frame to the output
// also maps the output back.
const Eigen::Matrix3d& D()
{
    static const Eigen::Matrix3d d = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
    return d;
}

// The rotation about z closest to m (least squares over its upper-left block).
double yawOf(const Eigen::Matrix3d& m)
{
    return std::atan2(m(1, 0) - m(0, 1), m(0, 0) + m(1, 1));
}

// Largest of the values seen, infinite once a value is not finite.
void takeLarger(double& largest, double value)
{
    // std::max alone would drop a NaN, because comparisons with it are false. Once infinite, the
    // maximum stays so whatever follows.
    largest = std::isfinite(value) ? std::max(largest, value) : infinity;
}

bool finite(const EstimatedState& e)
{
    return e.attitude.allFinite() && e.position.allFinite() && e.velocity.allFinite();
}

// Appends one formatted piece, cut at 199 characters. The attribute lets the compiler check the
// arguments against the format.
__attribute__((format(printf, 2, 3))) void add(std::string& text, const char* format, ...)
{
    char line[200];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    text += line;
}

} // namespace

EstimatedState estimatedState(const VinsState& state)
{
    EstimatedState e;
    e.counter = state.counter;
    for (int r = 0; r < 3; ++r) {
        // The state's attitude is stored row by row: element (1, 2) is entry 5.
        for (int c = 0; c < 3; ++c)
            e.attitude(r, c) = state.attitude[3 * r + c];
        e.position[r] = state.position[r];
        e.velocity[r] = state.velocity[r];
    }
    e.status = state.status;
    return e;
}

std::vector<TruthState> readGroundTruth(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("Cannot read " + path);
    std::vector<TruthState> rows;
    std::string line;
    std::getline(in, line);  // header
    for (int number = 2; std::getline(in, line); ++number) {
        if (line.empty())
            continue;
        std::istringstream fields(line);
        double v[13];
        char comma = 0;
        bool good = true;
        // Thirteen comma-separated numbers have to parse; whatever follows the last of them is not
        // looked at.
        for (int i = 0; i < 13 && good; ++i) {
            good = static_cast<bool>(fields >> v[i]);
            if (good && i < 12)
                good = static_cast<bool>(fields >> comma) && comma == ',';
        }
        // The tick must be a whole number that fits 32 bits before the cast, which is undefined
        // for a double out of range. A tick of 12.5 fails because its floor is 12.
        if (!good || v[1] < 0.0 || v[1] > 4294967295.0 || v[1] != std::floor(v[1]))
            throw std::runtime_error(path + ":" + std::to_string(number) + ": not a ground-truth row");
        TruthState t;
        t.timeS = v[0];
        t.tick = static_cast<std::uint32_t>(v[1]);
        t.position = Eigen::Vector3d(v[2], v[3], v[4]);
        // The columns come as w, x, y, z, the order this constructor takes. Normalizing removes
        // the rounding of the printed digits.
        t.attitude = Eigen::Quaterniond(v[5], v[6], v[7], v[8]).normalized();
        t.velocity = Eigen::Vector3d(v[9], v[10], v[11]);
        rows.push_back(t);
    }
    return rows;
}

TrajectoryMetrics evaluateTrajectory(const std::vector<EstimatedState>& estimates,
                                     const std::vector<TruthState>& truthRows,
                                     const std::vector<ImageTracking>& images, const EvaluationOptions& options)
{
    std::vector<TruthState> truth = truthRows;
    // A stable sort together with emplace, which keeps an existing entry, means that the first row
    // given wins when a tick occurs twice.
    std::stable_sort(truth.begin(), truth.end(), [](const auto& a, const auto& b) { return a.tick < b.tick; });
    std::unordered_map<std::uint32_t, std::size_t> byTick;
    // Running path length up to each truth row, so the path between two rows is one subtraction.
    // Steps of 2 m and 3 m give 0, 2, 5, and from the second row to the third it is 5 - 2 = 3 m.
    std::vector<double> pathTo(truth.size(), 0.0);
    for (std::size_t i = 0; i < truth.size(); ++i) {
        byTick.emplace(truth[i].tick, i);
        if (i > 0)
            pathTo[i] = pathTo[i - 1] + (truth[i].position - truth[i - 1].position).norm();
    }
    // Returns null for a tick without truth. The pointers stay valid because the sorted copy is
    // not changed after this point.
    const auto truthOf = [&](std::uint32_t tick) -> const TruthState* {
        const auto found = byTick.find(tick);
        return found == byTick.end() ? nullptr : &truth[found->second];
    };

    TrajectoryMetrics m;
    m.states = estimates.size();
    m.minTrackedFeatures = options.minTrackedFeatures;
    // With neither an alignment tick nor images this stays 0, so the first matched state
    // qualifies.
    std::uint32_t startTick = 0;
    if (options.alignTick) {
        startTick = *options.alignTick;
    } else if (!images.empty()) {
        startTick = std::min_element(images.begin(), images.end(), [](const auto& a, const auto& b) {
                        return a.tick < b.tick;
                    })->tick;
    }
    const std::uint32_t lastTick = options.lastTick.value_or(std::numeric_limits<std::uint32_t>::max());

    const EstimatedState* anchor = nullptr;
    for (const EstimatedState& e : estimates) {
        if (!truthOf(e.counter))
            continue;
        // Matches and status counts include states before the anchor and after lastTick; the error
        // metrics do not.
        ++m.matched;
        ++m.statusCounts[e.status];
        // The anchor is the first suitable state in the order given, not the one with the smallest
        // tick.
        if (!anchor && e.counter >= startTick && e.counter <= lastTick)
            anchor = &e;
    }
    // Past this check at least the anchor itself is evaluated, so the error list is not empty and
    // the averages below do not divide by zero.
    if (!anchor)
        throw std::invalid_argument("no estimate matches the ground truth at or after the alignment tick");
    m.alignTick = anchor->counter;
    const std::size_t anchorIndex = byTick.at(anchor->counter);

    // Internal frame of the estimate to the truth's world.
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
    if (options.alignment == Alignment::startPose) {
        const TruthState& t = truth[anchorIndex];
        // Only the yaw is aligned: gravity fixes roll and pitch, so a tilt at the anchor has to
        // remain visible as an error. If the truth faces 90 degrees and the estimate 30, the yaw
        // is 60.
        const double yaw = yawOf(t.attitude.toRotationMatrix() * (D() * anchor->attitude).transpose());
        rotation = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        // Chosen so that the anchor's own position error is zero.
        translation = t.position - rotation * D() * anchor->position;
    }

    const Eigen::Vector3d down(0.0, 0.0, -1.0);
    double squaredPosition = 0.0, squaredVelocity = 0.0;
    std::vector<Eigen::Vector3d> estimated, actual;
    for (const EstimatedState& e : estimates) {
        const TruthState* t = truthOf(e.counter);
        if (!t || e.counter < m.alignTick || e.counter > lastTick)
            continue;
        ++m.evaluated;
        // A non-finite state is counted but not skipped, so it still reaches the maxima and the
        // error list.
        if (!finite(e))
            ++m.nonFinite;
        const Eigen::Matrix3d attitude = rotation * D() * e.attitude;
        const Eigen::Vector3d position = rotation * D() * e.position + translation;
        // A velocity is a difference of positions, so it takes the rotation but no translation.
        const Eigen::Vector3d velocity = -(rotation * D() * e.velocity);
        const Eigen::Matrix3d trueAttitude = t->attitude.toRotationMatrix();

        StateError error;
        error.tick = e.counter;
        error.timeS = t->timeS;
        error.pathM = pathTo[byTick.at(e.counter)] - pathTo[anchorIndex];
        error.position = position - t->position;
        error.velocity = velocity - t->velocity;
        error.yawRad = std::abs(yawOf(trueAttitude * attitude.transpose()));
        // World down as seen from the body. Turning about the vertical does not change it, so a
        // yaw error does not leak into the tilt.
        const Eigen::Vector3d gravityEstimated = attitude.transpose() * down;
        const Eigen::Vector3d gravityTrue = trueAttitude.transpose() * down;
        // atan2 of cross and dot product stays accurate for tiny angles, where acos of a value
        // near 1 loses digits.
        error.tiltRad = std::atan2(gravityEstimated.cross(gravityTrue).norm(), gravityEstimated.dot(gravityTrue));
        error.status = e.status;

        takeLarger(m.maxPositionErrorM, error.position.norm());
        takeLarger(m.maxHorizontalErrorM, error.position.head<2>().norm());
        takeLarger(m.maxYawErrorDeg, error.yawRad * radToDeg);
        takeLarger(m.maxTiltErrorDeg, error.tiltRad * radToDeg);
        squaredPosition += error.position.squaredNorm();
        squaredVelocity += error.velocity.squaredNorm();
        estimated.push_back(position);
        actual.push_back(t->position);
        m.errors.push_back(error);
    }
    // The last evaluated state in the order given, so the end error and path length depend on the
    // estimates arriving in time order.
    const StateError& last = m.errors.back();
    m.pathLengthM = last.pathM;
    m.endPositionErrorM = last.position.norm();
    // An end error of 0.5 m after 100 m is a drift of 0.005. Without motion the ratio has no
    // meaning and becomes infinite.
    m.drift = m.pathLengthM > 0.0 ? m.endPositionErrorM / m.pathLengthM : infinity;
    const double n = static_cast<double>(m.evaluated);
    m.rmsPositionErrorM = std::sqrt(squaredPosition / n);
    m.velocityRmseMps = std::sqrt(squaredVelocity / n);
    if (m.nonFinite > 0) {
        // Set explicitly because the last state may be finite although an earlier one was not,
        // which would leave the end error and drift looking good. The similarity fit is skipped
        // for the same states, as it needs finite points.
        m.rmsPositionErrorM = m.velocityRmseMps = m.drift = m.endPositionErrorM = infinity;
        m.scale = std::numeric_limits<double>::quiet_NaN();
    } else {
        Eigen::Matrix3Xd from(3, estimated.size()), to(3, actual.size());
        for (std::size_t i = 0; i < estimated.size(); ++i) {
            from.col(static_cast<Eigen::Index>(i)) = estimated[i];
            to.col(static_cast<Eigen::Index>(i)) = actual[i];
        }
        // The estimate's scale: the similarity from the truth to it. A still
        // or straight path leaves it undetermined (NaN).
        const Eigen::Matrix4d similarity = Eigen::umeyama(to, from, true);
        // The upper-left block is scale times rotation, and a rotation's column has length 1, so
        // the length of the first column is the scale.
        m.scale = similarity.block<3, 1>(0, 0).norm();
    }

    if (!images.empty()) {
        // Searched again because the start tick may have come from the options instead of the
        // images.
        const auto first = std::min_element(images.begin(), images.end(),
                                            [](const auto& a, const auto& b) { return a.tick < b.tick; });
        const TruthState* firstTruth = truthOf(first->tick);
        long long tracked = 0;
        for (const ImageTracking& image : images) {
            const TruthState* t = truthOf(image.tick);
            // The skip is measured in truth time, not in ticks. If the first image has no truth
            // there is no time to measure from, so no image is counted and the share and mean stay
            // 0.
            if (!t || !firstTruth || t->timeS < firstTruth->timeS + options.featureSkipS || image.tick > lastTick)
                continue;
            ++m.images;
            tracked += image.trackedFeatures;
            if (image.trackedFeatures >= options.minTrackedFeatures)
                ++m.imagesWithEnoughFeatures;
        }
        if (m.images > 0) {
            m.enoughFeaturesShare = static_cast<double>(m.imagesWithEnoughFeatures) / static_cast<double>(m.images);
            m.meanTrackedFeatures = static_cast<double>(tracked) / static_cast<double>(m.images);
        }
    }
    return m;
}

std::string formatMetrics(const std::string& title, const TrajectoryMetrics& m)
{
    std::string text = "== " + title + " ==\n";
    add(text, "  states %zu, matched %zu, evaluated %zu from tick %u, non-finite %zu\n", m.states, m.matched, m.evaluated,
        m.alignTick, m.nonFinite);
    text += "  status";
    // The map is ordered, so the statuses print in ascending order.
    for (const auto& [status, count] : m.statusCounts)
        add(text, " %d: %zu", status, count);
    text += "\n";
    add(text, "  %-24s %12.3f m\n", "path length", m.pathLengthM);
    add(text, "  %-24s %12.4f m\n", "end position error", m.endPositionErrorM);
    // Stored as a ratio and printed in percent: 0.005 appears as 0.500. An infinite value prints
    // as inf.
    add(text, "  %-24s %12.3f %%\n", "drift", 100.0 * m.drift);
    add(text, "  %-24s %12.4f m\n", "max position error", m.maxPositionErrorM);
    add(text, "  %-24s %12.4f m\n", "max horizontal error", m.maxHorizontalErrorM);
    add(text, "  %-24s %12.4f m\n", "rms position error", m.rmsPositionErrorM);
    add(text, "  %-24s %12.3f deg\n", "max yaw error", m.maxYawErrorDeg);
    add(text, "  %-24s %12.3f deg\n", "max roll/pitch error", m.maxTiltErrorDeg);
    add(text, "  %-24s %12.4f\n", "scale", m.scale);
    add(text, "  %-24s %12.4f m/s\n", "velocity RMSE", m.velocityRmseMps);
    add(text, "  %-24s %12zu (%.1f %% with %d or more tracked features, mean %.1f)\n", "images", m.images,
        100.0 * m.enoughFeaturesShare, m.minTrackedFeatures, m.meanTrackedFeatures);
    return text;
}

void printMetrics(const std::string& title, const TrajectoryMetrics& metrics, std::FILE* out)
{
    std::fputs(formatMetrics(title, metrics).c_str(), out);
    // Flushing makes the table appear at once, even when the output is a buffered file or pipe.
    std::fflush(out);
}

} // namespace kxtools
