/*
 * Builds the MCP server that the golden transcripts are played against, with tools and resources
 * whose answers are fixed or follow from the calls made so far. NewServer registers the common
 * set, and AddApproval adds a tool that needs an answer from the user. The handlers keep their
 * state in captured counters and in the server's own tool list. Any registration error is thrown,
 * so a half-built fixture is never returned.
 */
#include "mcp_fixture.h"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "base/json.h"

namespace torv::mcp::fixture {

namespace {

constexpr const char* emptySchema = R"({"type":"object","properties":{}})";

// Built anew for each use, so that toggle can add the tool again after removing it.
std::pair<Tool, ToolHandler> extraTool() {
  return {Tool{"extra", "Appears and disappears with toggle", emptySchema, {true, false, true, false}},
          [](const base::Context&, const base::JSON&) { return CallToolResult{"extra"}; }};
}

}  // namespace

std::unique_ptr<Server> NewServer() {
  auto srv = std::make_unique<Server>(Implementation{"mcp-fixture", "0.1.0"},
                                      ServerOptions{"Call echo first.", true, true, {RecoverToolPanics()}, std::chrono::minutes(5)});
  // The toggle handler needs the server that it is registered with. It captures this plain
  // pointer, which stays valid when the unique_ptr is moved out to the caller, but only while the
  // server lives.
  Server* s = srv.get();
  // The slow and stats handlers share these counters and outlive this function, hence shared
  // ownership. They are made per server, so each new fixture counts from zero.
  auto canceled = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  std::vector<std::pair<Tool, ToolHandler>> tools;
  tools.push_back({Tool{"echo", "Answers its arguments", R"({"type":"object","properties":{"text":{"type":"string"}}})",
                        {true, false, true, false}},
                   [](const base::Context&, const base::JSON& args) {
                     return CallToolResult{base::EncodeJSON(args).value_or("?")};
                   }});
  // Leaves by an exception instead of returning an error result.
  tools.push_back({Tool{"fail", "Throws", emptySchema, {}},
                   [](const base::Context&, const base::JSON&) -> CallToolResult { throw std::runtime_error("boom"); }});
  tools.push_back({Tool{"slow", "Waits", R"({"type":"object","properties":{"ms":{"type":"number"}}})", {true, false, true, false}},
                   [canceled, started](const base::Context& ctx, const base::JSON& args) {
                     // Counted before the wait, so stats also sees calls that are still waiting.
                     started->fetch_add(1);
                     double ms = args.value("ms", 1000.0);
                     // A true result is taken as cancellation and ends the wait early; false means
                     // the time ran out. Fractions of a millisecond are cut off, so 2.9 waits 2.
                     if (ctx.WaitFor(std::chrono::milliseconds(static_cast<long>(ms)))) {
                       canceled->fetch_add(1);
                       return CallToolResult{"canceled", true};
                     }
                     return CallToolResult{"done"};
                   }});
  tools.push_back({Tool{"stats", "Counts cancellations", emptySchema, {true, false, false, false}},
                   [canceled, started](const base::Context&, const base::JSON&) {
                     return CallToolResult{"{\"canceled\":" + std::to_string(canceled->load()) +
                                           ",\"started\":" + std::to_string(started->load()) + "}"};
                   }});
  tools.push_back({Tool{"toggle", "Adds or removes the tool extra", emptySchema, {false, false, false, false}},
                   [s](const base::Context&, const base::JSON&) {
                     // The server's list decides the direction, so no separate flag has to be kept
                     // in step with it.
                     auto names = s->ToolNames();
                     if (std::find(names.begin(), names.end(), "extra") != names.end()) {
                       s->RemoveTools({"extra"});
                       return CallToolResult{"removed"};
                     }
                     if (auto err = s->AddTools({extraTool()})) return CallToolResult{err.Text(), true};
                     return CallToolResult{"added"};
                   }});
  if (auto err = s->AddTools(std::move(tools))) throw std::runtime_error(err.Text());

  auto fixed = [](std::string text) {
    // The text is captured by value because the handler runs long after fixed has returned.
    return [text](const base::Context&, const std::string&) -> base::Result<ReadResourceResult> {
      return ReadResourceResult{{ResourceContents{"", "text/plain", text}}};
    };
  };
  // One error variable runs through the registrations below: after a failure the later ones are
  // skipped, and the check at the end throws the first error.
  base::Error err = s->AddResource(Resource{"test://static", "Static", "A fixed text", "text/plain"}, fixed("static text"));
  if (!err) {
    err = s->AddResource(Resource{"test://broken", "Broken", "", ""},
                         [](const base::Context&, const std::string&) -> base::Result<ReadResourceResult> {
                           // Registers normally and fails on each read, which gives the
                           // transcripts a resource error to show.
                           return base::Fail("backend unavailable");
                         });
  }
  if (!err) {
    err = s->AddResourceTemplate(
        ResourceTemplate{"test://item/{name}", "Item", "One item by name", "application/json"},
        [](const base::Context&, const std::string& uri) -> base::Result<ReadResourceResult> {
          std::string name = uri.substr(std::string_view("test://item/").size());
          if (name.empty()) return base::Fail(NotFound(R"(no item named ""; known items: any non-empty name)"));
          std::string text = "{\"item\":";
          // Adds the quotes and escapes, so a name holding a quote still gives valid JSON.
          base::AppendJSONString(text, name);
          text += "}";
          return ReadResourceResult{{ResourceContents{"", "application/json", text}}};
        });
  }
  if (err) throw std::runtime_error(err.Text());
  return srv;
}

// Adds a tool that takes two calls to finish. The first returns a question together with a state
// text; the second brings back that state and the user's answer, from which the result is made.
// Nothing is remembered in between.
void AddApproval(Server& srv) {
  base::Error err = srv.AddTools({{Tool{"approve", "Asks the user before it acts", emptySchema, {false, false, false, false}},
                   [](const base::Context&, const base::JSON&) {
                     Client* c = CallingClient();
                     // Asking needs a calling client that is stateless and can elicit; for others
                     // the tool ends here with a plain, non-error result.
                     if (!c || !c->Stateless() || !c->CanElicit()) return CallToolResult{"not asked"};
                     const RetryInput* retry = c->Retry();
                     // No retry data marks the first call. The key "confirm" given here is the one
                     // that Answer looks up on the second.
                     if (!retry) {
                       return CallToolResult{"", false,
                                             InputRequired{"confirm",
                                                           {"Go ahead?", R"({"type":"object","properties":{"confirm":{"type":"boolean"}}})"},
                                                           "fixture-state"}};
                     }
                     if (retry->requestState != "fixture-state") return CallToolResult{"unknown requestState", true};
                     auto answer = retry->Answer("confirm");
                     if (!answer) return CallToolResult{answer.error().Text(), true};
                     auto yes = answer->content.find("confirm");
                     // Approval takes both the action "accept" and a confirm value of true. The
                     // end check must come before the dereference, as the field may be absent.
                     // Accepting with confirm set to false gives "not approved: accept".
                     bool approved = answer->action == "accept" && yes != answer->content.end() && *yes == true;
                     return CallToolResult{approved ? "approved" : "not approved: " + answer->action};
                   }}});
  if (err) throw std::runtime_error(err.Text());
}

}  // namespace torv::mcp::fixture
