/*
 * Prints why a loaded constellation holds no fiducial, and stays silent when the reason is empty.
 */
#include "pipeline/FiducialReport.h"

#include "console/Console.h"

void reportMissingFiducials(int index, const std::string& path, const ConstellationLoad& load)
{
    const std::string reason = load.missingReason();
    if (!reason.empty())
        printSensorMessage(index, "No fiducials: " + path + ": " + reason);
}
