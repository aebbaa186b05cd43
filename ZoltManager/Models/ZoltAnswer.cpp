#include "ZoltManager/Models/ZoltAnswer.h"

namespace zolt {

std::optional<std::string> answerStatusCode(const kavlo::Value& answer) {
    if (!answer.isDictionary()) return std::nullopt;
    const kavlo::Value* qor = answer.find("qorResponse");
    const kavlo::Value* status = qor ? qor->find("status") : nullptr;
    const std::string* code = status ? status->stringFor("code") : nullptr;
    if (!code) return std::nullopt;
    return *code;
}

SignInVerdict signInVerdict(const kavlo::Value& answer) {
    SignInVerdict v;
    if (answerStatusCode(answer) != "000") return v;
    v.success = true;
    const kavlo::Value* session = answer.find("qorResponse")->find("session");
    if (const std::string* token = session ? session->stringFor("token") : nullptr) v.token = *token;
    return v;
}

}  // namespace zolt
