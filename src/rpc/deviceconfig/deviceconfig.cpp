#include "rpc/deviceconfig/deviceconfig.h"

#include "common/settings.h"
#include "common/codec_decl.h"
#include "rpc/call_codec.h"

namespace zorvane::rpc::deviceconfig {

const uint32_t INDICATOR = tavlo::mux::HashIndicator("deviceconfig");

Result<std::string> Invoker::Content(const std::string& name) {
  auto r = Call<contentRes>(*dialer_, "Content", contentReq{name});
  ZTRY(r);
  return std::move(r->Content);
}

Result<> Invoker::SetTag(const std::string& name, const std::string& key, const std::string& value) {
  return CallNoResult(*dialer_, "SetTag", setTagReq{name, key, value});
}

Result<> Invoker::Apply(const config::DeviceConfig& c) {
  return CallNoResult(*dialer_, "Apply", applyReq{c});
}

Result<> Invoker::Delete(const std::string& name) {
  return CallNoResult(*dialer_, "Delete", deleteReq{name});
}

Result<> Invoker::DelTag(const std::string& name, const std::string& key) {
  return CallNoResult(*dialer_, "DelTag", delTagReq{name, key});
}

Result<std::pair<std::string, bool>> Invoker::GetTag(const std::string& name, const std::string& key) {
  auto r = Call<getTagRes>(*dialer_, "GetTag", getTagReq{name, key});
  ZTRY(r);
  return std::make_pair(std::move(r->Value), r->OK);
}

Result<StringMap> Invoker::GetTags(const std::string& name) {
  auto r = Call<getTagsRes>(*dialer_, "GetTags", getTagsReq{name});
  ZTRY(r);
  return std::move(r->Tags);
}

Result<std::vector<std::string>> Invoker::Names() {
  auto r = Call<namesRes>(*dialer_, "Names");
  ZTRY(r);
  return std::move(r->Names);
}

Result<std::vector<std::string>> Invoker::Select(const CommonFilterParams& filter) {
  auto conn = Begin(*dialer_, "Select", filter);
  ZTRY(conn);
  std::vector<std::string> names;
  Result<std::vector<std::string>> out;
  for (;;) {
    selectRes res;
    // The server ends the stream after the last frame.
    if (!tavlo::rw::ReadMsgpackObject(**conn, res)) break;
    if (!res.Res.Error.empty()) {
      out = Err(res.Res.Error);
      break;
    }
    names.insert(names.end(), res.Names.begin(), res.Names.end());
  }
  (void)(*conn)->Close();
  ZTRY(out);
  return names;
}

template <class T>
Result<> Invoker::Stream(const char* method, const CommonFilterParams* filter,
                         const listAndExecReq* req, Queue<T>& out, Canceller* cancel, bool exec) {
  auto conn = filter ? Begin(*dialer_, method, *filter) : Begin(*dialer_, method, *req);
  ZTRY(conn);
  tavlo::mux::Conn c = *conn;
  // Cancellation must also end a read that waits for the server.
  int watch = cancel ? cancel->Watch([c] { (void)c->Close(); }) : -1;
  Result<> result;
  for (;;) {
    T res;
    if (auto r = tavlo::rw::ReadMsgpackObject(*c, res); !r) {
      result = (cancel && cancel->Cancelled()) ? Err(kCanceledText) : tl::unexpected(r.error());
      break;
    }
    const std::string type = res.Type;
    const std::string error = res.Res.Error;
    if (auto p = out.Push(std::move(res), cancel); !p) {
      result = p;
      break;
    }
    if (!exec) {
      if (type == "select_end") break;
      continue;
    }
    if (type == "exec_end") break;
    if (!error.empty() && type != "exec_step") {
      result = Err(error);
      break;
    }
  }
  if (cancel) cancel->Unwatch(watch);
  (void)c->Close();
  return result;
}

Result<> Invoker::SelectTags(const CommonFilterParams& filter, Queue<SelectRet>& out,
                             Canceller* cancel) {
  return Stream("SelectTags", &filter, nullptr, out, cancel, false);
}

Result<> Invoker::ListAndExec(const listAndExecReq& req, Queue<ExecRet>& out, Canceller* cancel) {
  return Stream("ListAndExec", nullptr, &req, out, cancel, true);
}

Result<std::pair<int64_t, int64_t>> Invoker::UpdateMany(const updateManyReq& req) {
  auto r = Call<updateManyRes>(*dialer_, "UpdateMany", req);
  ZTRY(r);
  return std::make_pair(r->Matched, r->Updated);
}

Result<config::DeviceConfig> Invoker::Get(const std::string& id) {
  auto text = Content(id);
  ZTRY(text);
  return DecodeJSON<config::DeviceConfig>(*text);
}

Result<> Invoker::Update(const config::DeviceConfig& c) {
  ZTRY(Apply(c));
  const Settings& s = GetSettings();
  ZTRY(SetTag(c.ID, s.class_label_key, c.Class));
  return SetTag(c.ID, s.supplier_label_key, c.Vendor);
}

}  // namespace zorvane::rpc::deviceconfig
