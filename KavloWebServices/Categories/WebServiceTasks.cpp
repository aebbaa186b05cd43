#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::addManagedUserTask(const WSObject& managedUserTask) {
    return scheduleWithSession("managed_user/custom_task/add", {{"ManagedUserTask", managedUserTask}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateManagedUserTaskStatus(const WSObject& managedUserTask) {
    return scheduleWithSession("managed_user/custom_task/status/update", {{"ManagedUserTask", managedUserTask}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateManagedUserTaskStatusInBackground(const WSObject& managedUserTask,
                                                                                       const WSObject& session) {
    return scheduleWith("managed_user/background/custom_task/status/update",
                        {{"ManagedUserTask", managedUserTask}, {"Session", session}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateManagedUserTask(const WSObject& managedUserTask) {
    return scheduleWithSession("managed_user/custom_task/update", {{"ManagedUserTask", managedUserTask}});
}

std::shared_ptr<WSOperation> KavloWebServices::deleteManagedUserTasks(const WSObject& managedUserTasks) {
    return scheduleWithSession("managed_user/custom_task/delete",
                               {{"ManagedUserTasks", listIfGiven(managedUserTasks, "ManagedUserTask")}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllTasksForUsers(const WSObject& managedUser) {
    return scheduleWithSession("managed_user/custom_tasks/list", {{"ManagedUser", unlessAllUsers(managedUser)}});
}

std::shared_ptr<WSOperation> KavloWebServices::listAllTasksForUsersForDateRange(const WSObject& customTaskFilters) {
    return scheduleWithSession("custom_tasks/list", {{"CustomTaskFilters", customTaskFilters}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateManagedUserTaskStatusForUser(const WSObject& managedUserTask) {
    if (RecordPtr task = managedUserTask.asRecord(); task && task->valueForKey("notes").isAbsent())
        task->setValueForKey("notes", WSObject(""));
    return scheduleWithSession("custom_task/status/update", {{"ManagedUserTask", managedUserTask}});
}

std::shared_ptr<WSOperation> KavloWebServices::getTaskDashboardUrlForUser(const WSObject& managedUser) {
    return scheduleWithSession("custom_tasks/dashboard", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::getTaskSummaryForUser(const WSObject& managedUser) {
    return scheduleWithSession("dashboard/summary", {{"ManagedUser", managedUser}});
}

std::shared_ptr<WSOperation> KavloWebServices::getCustomTaskDescription(const WSObject& managedUserTask) {
    return scheduleWithSession("description/get", {{"ManagedUserTask", managedUserTask}});
}

std::shared_ptr<WSOperation> KavloWebServices::updateCustomTaskDescription(const WSObject& managedUserTask) {
    return scheduleWithSession("description/update", {{"ManagedUserTask", managedUserTask}});
}

std::shared_ptr<WSOperation> KavloWebServices::getResourcesUploadUrlForTask(const WSObject& managedUserTask,
                                                                            const WSObject& resources) {
    return scheduleWithSession("resources/upload_url", {{"ManagedUserTask", managedUserTask},
                                                        {"Resources", listIfGiven(resources, "Resource")}});
}

std::shared_ptr<WSOperation> KavloWebServices::getResourcesDownloadUrlForTask(const WSObject& managedUserTask,
                                                                              const WSObject& resources) {
    return scheduleWithSession("resources/download_url", {{"ManagedUserTask", managedUserTask},
                                                          {"Resources", listIfGiven(resources, "Resource")}});
}

std::shared_ptr<WSOperation> KavloWebServices::deleteResource(const WSObject& resource,
                                                              const WSObject& managedUserTask) {
    return scheduleWithSession("resource/delete", {{"Resource", resource}, {"ManagedUserTask", managedUserTask}});
}

}  // namespace kws
