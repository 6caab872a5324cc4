#pragma once
// Arithmetic shared by the two camera pose solvers of the models (the fiducial
// pose model's `prasolver` and the fusion core's `fusionsolver`): the
// closed-form initial pose with its plane-to-image homography, the
// Gauss-Newton refinement of rotation vector and translation, and the pose
// statistics. Each solver keeps its own interface, inputs, outputs and
// limits; this layer takes the points one per column (image 2 x N, world
// 3 x N), normalised image coordinates, X_c = R*X + t, p = (r, t).
//
// All scratch lives in a Scratch view of fixed arrays that the caller owns
// (Workspace<capacity>), so nothing here allocates. One workspace serves one
// solve at a time.
#include <array>

namespace posecore {

// Views of the fixed scratch arrays, sized for `capacity` points.
struct Scratch {
    int capacity = 0;
    double* image = nullptr;          // 2 x capacity: the solver's copy of the image points
    double* world = nullptr;          // 3 x capacity: the solver's copy of the world points
    double* plane = nullptr;          // 2 x capacity: plane coordinates of the planar route
    double* linearSystem = nullptr;   // 2capacity x 12: general route
    double* homographySystem = nullptr; // 2capacity x 9: homography L
    double* homographyDerivative = nullptr; // 2capacity x 8: homography G
    double* homographyProduct = nullptr;    // 8 x 2capacity: (G^T G)^-1 G^T
    double* homographyResiduals = nullptr;  // 2capacity
    double* cameraPoints = nullptr;   // 3 x capacity
    double* rotationDerivative = nullptr; // 3capacity x 9: dX_c/dR
    double* cameraDerivative = nullptr;   // 3capacity x 3: dX_c/dr
    double* projections = nullptr;    // 2 x capacity
    double* jacobian = nullptr;       // 2capacity x 6: [dproj/dr | dproj/dt]
    double* jacobianTransposed = nullptr; // 6 x 2capacity
    double* stepMatrix = nullptr;     // 6 x 2capacity: C * J^T
    double* residuals = nullptr;      // 2 x capacity: observed minus projected
    double* covariance = nullptr;     // 6 x 6: (J^T J)^-1 of the last linearisation
};

template <int Capacity>
struct Workspace {
    static constexpr int capacity = Capacity;
    std::array<double, 2 * Capacity> image{};
    std::array<double, 3 * Capacity> world{};
    std::array<double, 2 * Capacity> plane{};
    std::array<double, 2 * Capacity * 12> linearSystem{};
    std::array<double, 2 * Capacity * 9> homographySystem{};
    std::array<double, 2 * Capacity * 8> homographyDerivative{};
    std::array<double, 8 * 2 * Capacity> homographyProduct{};
    std::array<double, 2 * Capacity> homographyResiduals{};
    std::array<double, 3 * Capacity> cameraPoints{};
    std::array<double, 3 * Capacity * 9> rotationDerivative{};
    std::array<double, 3 * Capacity * 3> cameraDerivative{};
    std::array<double, 2 * Capacity> projections{};
    std::array<double, 2 * Capacity * 6> jacobian{};
    std::array<double, 6 * 2 * Capacity> jacobianTransposed{};
    std::array<double, 6 * 2 * Capacity> stepMatrix{};
    std::array<double, 2 * Capacity> residuals{};
    std::array<double, 36> covariance{};

    Scratch scratch()
    {
        return Scratch{Capacity,
                       image.data(),
                       world.data(),
                       plane.data(),
                       linearSystem.data(),
                       homographySystem.data(),
                       homographyDerivative.data(),
                       homographyProduct.data(),
                       homographyResiduals.data(),
                       cameraPoints.data(),
                       rotationDerivative.data(),
                       cameraDerivative.data(),
                       projections.data(),
                       jacobian.data(),
                       jacobianTransposed.data(),
                       stepMatrix.data(),
                       residuals.data(),
                       covariance.data()};
    }
};

enum class InitialRoute { Planar, General };

// Test seam of the initial pose: reports the route taken and the plane frame
// used, and can turn the plane frame before use (twist * frame; a proper
// rotation keeps the pose).
struct InitialPoseProbe {
    const double* planeFrameTwist = nullptr; // 3 x 3, or null
    InitialRoute route = InitialRoute::General;
    double planeFrame[9] = {};               // planar route: the frame turning the plane into z = 0
};

// Where the two solvers differ in judging depths.
struct DepthRules {
    // True: a depth at the initial pose that is not positive and finite counts
    // as behind the camera. False: only a negative depth does.
    bool strictFrontTest = false;
    // True: a refined pose that puts a point at a depth <= 0 is rejected.
    bool checkRefinedDepths = false;
};

// Results of estimate(), each with its start value.
struct Estimate {
    double solutionFound = 0.0;
    double maxResidual = 100.0;
    double gdop = 0.0;
    double pdop = 0.0; // translation
    double odop = 0.0; // rotation
    double meanDepth = 0.0;
    double attitudeDeviation[3] = {0.0, 0.0, 0.0};
    double positionDeviation[3] = {0.0, 0.0, 0.0};
};

// Residual noise floor of the deviations, normalised image units.
inline constexpr double kResidualNoiseFloor = 0.0003130434782608696;

// A largest residual at or above this (normalised image units: a degree, 9
// pixels of a VGA image) shows a wrong correspondence, a fiducial taken for
// another: it lies well above the points' noise that a true pose leaves and
// well below what one misread id among a dozen fiducials leaves.
inline constexpr double kWrongCorrespondenceResidual = 0.02;

// H (3 x 3, H(2,2) = 1) mapping plane points (X, Y, 1) to image points: the
// linear estimate on affinely normalised image points, and for more than four
// points ten Gauss-Newton iterations on its eight free entries.
void homography(const double* image, const double* plane, int n, const Scratch& scratch, double* H);

// Closed-form pose: the planar route through the homography when the points
// are nearly coplanar (or fewer than five), else the linear general route.
void initialPose(const double* image, const double* world, int n, const Scratch& scratch, double* r, double* t,
                 double* R, InitialPoseProbe* probe = nullptr);

// Camera points X_c = R X + t (3 x N) and dX_c/dr (3N x 3; dX_c/dt is I).
void cameraPoints(const double* world, int n, const double* r, const double* t, const Scratch& scratch,
                  double* points, double* derivative);

// Projections (2 x N) and their derivatives dproj/dr and dproj/dt (each 2N x 3,
// rows in projection order), from cameraPoints in scratch.
void projectPoints(const double* world, int n, const double* r, const double* t, const Scratch& scratch,
                   double* projections, double* byRotation, double* byTranslation);

// At most three Gauss-Newton steps on p = (r, t), stopping when
// |step| / |p| <= 1e-10 (or NaN). r and t are replaced; R of the final r; e
// (2 x N) and C (6 x 6) of the last linearisation, taken before its step.
void refine(double* r, double* t, const double* image, const double* world, int n, const Scratch& scratch,
            double* R, double* e, double* C);

// False when a point lies at a depth <= 0 under (R, t); a NaN depth does not
// count against the pose.
bool pointsInFront(const double* R, const double* t, const double* world, int n);

// Initial pose, front test, refinement and statistics. R and t receive the
// initial pose, and the refined one when the front test passes.
Estimate estimate(const double* image, const double* world, int n, const DepthRules& rules, const Scratch& scratch,
                  double* R, double* t, InitialPoseProbe* probe = nullptr);

// A solve from a selection table: image points capacity x 2 and world points
// capacity x 3, column by column. With n from 1 to capacity and no NaN among
// all of the table's image values (past n too), the first n rows are copied
// into the scratch and estimate() runs; otherwise R = I, t = 0 and the start
// values, with unsolvedResidual as the largest residual.
Estimate solveSelection(const double* imageTable, const double* worldTable, int capacity, int n,
                        double unsolvedResidual, const DepthRules& rules, const Scratch& scratch, double* R,
                        double* t);

// A dilution of precision cut to [lower, upper]; NaN passes.
double clampDop(double d, double lower, double upper);

// The camera in world terms: attitude = R^T P, position = sign * R^T t.
void cameraInWorld(const double* R, const double* t, const double* permutation, double sign, double* attitude,
                   double* position);

} // namespace posecore
