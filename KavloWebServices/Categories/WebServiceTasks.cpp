#include "KavloWebServices/KavloWebServices.h"

#include "KavloWebServices/Private/OperationInput.h"

namespace kws {

using namespace operation_input;

std::shared_ptr<WSOperation> KavloWebServices::addManagedUserTask(const WSObject& managedUserTask) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUserTask", managedUserTask);
    return scheduledOperationForApi("managed_user/custom_task/add", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateManagedUserTaskStatus(const WSObject& managedUserTask) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUserTask", managedUserTask);
    return scheduledOperationForApi("managed_user/custom_task/status/update", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::updateManagedUserTaskStatusInBackground(const WSObject& managedUserTask, const WSObject& session) {
    WSObjectDictionary input;
    put(input, "ManagedUserTask", managedUserTask);
    put(input, "Session", session);
    return scheduledOperationForApi("managed_user/background/custom_task/status/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateManagedUserTask(const WSObject& managedUserTask) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUserTask", managedUserTask);
    return scheduledOperationForApi("managed_user/custom_task/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::deleteManagedUserTasks(const WSObject& managedUserTasks) {
    WSObjectDictionary input = sessionBlocks();
    putListIfGiven(input, "ManagedUserTasks", managedUserTasks, "ManagedUserTask");
    return scheduledOperationForApi("managed_user/custom_task/delete", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllTasksForUsers(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    if (!isAllUsers(managedUser)) put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("managed_user/custom_tasks/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::listAllTasksForUsersForDateRange(const WSObject& customTaskFilters) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "CustomTaskFilters", customTaskFilters);
    return scheduledOperationForApi("custom_tasks/list", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateManagedUserTaskStatusForUser(const WSObject& managedUserTask) {
    WSObjectDictionary input = sessionBlocks();
    if (RecordPtr task = managedUserTask.asRecord(); task && task->valueForKey("notes").isAbsent())
        task->setValueForKey("notes", WSObject(""));
    put(input, "ManagedUserTask", managedUserTask);
    return scheduledOperationForApi("custom_task/status/update", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::getTaskDashboardUrlForUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("custom_tasks/dashboard", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::getTaskSummaryForUser(const WSObject& managedUser) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUser", managedUser);
    return scheduledOperationForApi("dashboard/summary", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::getCustomTaskDescription(const WSObject& managedUserTask) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUserTask", managedUserTask);
    return scheduledOperationForApi("description/get", std::move(input));
}

std::shared_ptr<WSOperation> KavloWebServices::updateCustomTaskDescription(const WSObject& managedUserTask) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUserTask", managedUserTask);
    return scheduledOperationForApi("description/update", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::getResourcesUploadUrlForTask(const WSObject& managedUserTask, const WSObject& resources) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUserTask", managedUserTask);
    putListIfGiven(input, "Resources", resources, "Resource");
    return scheduledOperationForApi("resources/upload_url", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::getResourcesDownloadUrlForTask(const WSObject& managedUserTask, const WSObject& resources) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "ManagedUserTask", managedUserTask);
    putListIfGiven(input, "Resources", resources, "Resource");
    return scheduledOperationForApi("resources/download_url", std::move(input));
}

std::shared_ptr<WSOperation>
KavloWebServices::deleteResource(const WSObject& resource, const WSObject& managedUserTask) {
    WSObjectDictionary input = sessionBlocks();
    put(input, "Resource", resource);
    put(input, "ManagedUserTask", managedUserTask);
    return scheduledOperationForApi("resource/delete", std::move(input));
}

}  // namespace kws
