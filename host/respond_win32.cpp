// Answers to WebResourceRequested: the answer's body as a stream of its own
// bytes, and an error status wherever the answer cannot be made as it is,
// so that no request to the program's hosts is left for the network.

#include "host/bridge_request.h"
#include "host/engine_win32.h"

namespace velmora::host {
namespace {

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

}  // namespace

void respond(App::State& state, ICoreWebView2WebResourceRequestedEventArgs* args,
             HttpAnswer answer) {
  std::string headers;
  if (!answer.content_type.empty())
    headers += "Content-Type: " + answer.content_type;
  for (const auto& [name, value] : answer.headers) {
    if (!headers.empty())
      headers += "\r\n";
    headers += name + ": " + value;
  }
  int status = answer.status;
  ComPtr<IStream> content = make_reply_stream(std::move(answer.body));
  if (!content) {
    log_engine_error(Error::text("the answer's body could not be handed to the web engine"));
    status = 500;
    headers.clear();
  }
  ComPtr<ICoreWebView2WebResourceResponse> response;
  HRESULT made = E_UNEXPECTED;
  if (state.environment) {
    made = state.environment->CreateWebResourceResponse(
        content.Get(), status, widen(reason_phrase(status)).c_str(), widen(headers).c_str(),
        response.GetAddressOf());
    if (FAILED(made)) {
      // Still an answer: an error status with nothing else.
      log_engine_error(hresult_error("CreateWebResourceResponse", made));
      made = state.environment->CreateWebResourceResponse(
          nullptr, 500, widen(reason_phrase(500)).c_str(), L"", response.GetAddressOf());
    }
  }
  if (SUCCEEDED(made))
    made = args->put_Response(response.Get());
  if (FAILED(made))
    log_engine_error(hresult_error("answering a request of the program's own origins", made));
}

}  // namespace velmora::host
