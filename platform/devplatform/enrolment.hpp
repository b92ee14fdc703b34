#pragma once
// The enrolment service behind POST /api/v1/quorvin/register.
#include <mutex>
#include <string>

#include "devplatform/pki.hpp"
#include "devplatform/registry.hpp"
#include "devplatform/state.hpp"
#include "quorvin/common/json_util.hpp"

namespace orlimo::devplatform {

struct HttpAnswer {
  int status = 200;
  quorvin::Json body;
};

class Enrolment {
 public:
  // `endpoint` and `mqtt_port` are what devices are told to connect to. The registry is
  // shared with the EST calls and outlives this.
  Enrolment(StateLayout state, const CertificateAuthority& ca, DeviceRegistry& registry,
            std::string endpoint, int mqtt_port);

  // Answers one registration request body:
  //   400 for a body that is not a JSON object or a missing or unsafe device id,
  //   403 for a wrong install key,
  //   200 with endpoint, port and the three PEM texts at a device's first enrolment,
  //   200 with endpoint and port only afterwards.
  HttpAnswer register_device(const std::string& request_body);

 private:
  StateLayout state_;
  const CertificateAuthority& ca_;
  DeviceRegistry& registry_;  // its mutex: one enrolment at a time, one first certificate
  std::string endpoint_;
  int mqtt_port_;
};

}  // namespace orlimo::devplatform
