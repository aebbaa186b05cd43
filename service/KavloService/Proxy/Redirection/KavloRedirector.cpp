#include "service/KavloService/Proxy/Redirection/KavloRedirector.h"

#include "platform/deployment/Deployment.h"
#include "platform/log/Log.h"
#include "service/KavloService/Proxy/Redirection/KavloDriver.h"
#include "service/KavloService/Proxy/Redirection/KavloPacketFilter.h"

namespace kavlo {

KavloRedirectorPtr makeRedirector(const Deployment& deployment, RedirectorEnvironment environment, OptError* error) {
    if (deployment.redirector() == "kext") {
        KavloDriver::Options options;
        options.control = KernelControl::optionsFrom(deployment);
        options.constant = deployment.secret(Deployment::kKextConstant).value_or("");
        options.delegate = environment.delegate;
        options.delegateQueue = std::move(environment.delegateQueue);
        options.clock = std::move(environment.clock);
        OptError failure;
        if (options.constant.empty()) {
            failure = Error::make(kDeploymentErrorDomain, Deployment::kMissingSetting,
                                  std::string("missing secret ") + Deployment::kKextConstant);
        }
        std::shared_ptr<KavloDriver> driver;
        if (!failure) driver = KavloDriver::create(std::move(options), &failure);
        if (!driver) {
            log::error("KavloRedirector: no kernel-extension redirector: ", failure->localizedDescription());
            if (error) *error = std::move(failure);
            return nullptr;
        }
        return driver;
    }
    auto filter = std::make_shared<PacketFilter>(PacketFilter::optionsFrom(deployment));
    return KavloPacketFilter::create(std::move(filter), std::move(environment.clock));
}

}  // namespace kavlo
