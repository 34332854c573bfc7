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
                         const listAndExecReq* req, Queue<T>& out, std::stop_token stop, bool exec) {
  auto conn = filter ? Begin(*dialer_, method, *filter) : Begin(*dialer_, method, *req);
  ZTRY(conn);
  tavlo::mux::Conn c = *conn;
  // A stop must also end a read that waits for the server: closing a stream ends only our
  // side of it, a deadline in the past wakes the read. A read begun after the stop renews
  // its deadline, so the loop looks at the stop before each one.
  std::stop_callback end_read(stop, [c] {
    c->SetReadDeadline(tavlo::rw::Clock::now());
    (void)c->Close();
  });
  Result<> result;
  for (;;) {
    T res;
    if (stop.stop_requested()) {
      result = Err(kCanceledText);
      break;
    }
    if (auto r = tavlo::rw::ReadMsgpackObject(*c, res); !r) {
      result = stop.stop_requested() ? Err(kCanceledText) : tl::unexpected(r.error());
      break;
    }
    const std::string type = res.Type;
    const std::string error = res.Res.Error;
    if (!out.Send(std::move(res), stop)) {
      result = Err(kCanceledText);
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
  (void)c->Close();
  return result;
}

Result<> Invoker::SelectTags(const CommonFilterParams& filter, Queue<SelectRet>& out,
                             std::stop_token stop) {
  return Stream("SelectTags", &filter, nullptr, out, std::move(stop), false);
}

Result<> Invoker::ListAndExec(const listAndExecReq& req, Queue<ExecRet>& out, std::stop_token stop) {
  return Stream("ListAndExec", nullptr, &req, out, std::move(stop), true);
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
