#include "lib/commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <utility>

#include "common/async_wait.h"
#include "core/history_actions.h"
#include "core/setup_job.h"
#include "engine/discovery.h"
#include "history/history.h"
#include "lib/autostart.h"
#include "lib/settings_command.h"
#include "settings/settings.h"

namespace tv {

namespace {

// ---- Answered at once, on the GUI thread ----

CommandAnswer setup_stt(CommandContext& ctx) {
  if (snapshot_setup_state(*ctx.core).running) {
    return answer_value(json{{"note", "already running"}, {"started", false}});
  }
  // The setup lock decides between two starters (of this process or another).
  if (start_setup_job(ctx.core)) return answer_value(json{{"started", true}});
  return answer_value(json{{"note", "another setup is already running"}, {"started", false}});
}

CommandAnswer get_status(CommandContext& ctx) { return answer_value(build_status(*ctx.core)); }

CommandAnswer setup_state(CommandContext& ctx) {
  return answer_value(setup_status_to_json(snapshot_setup_state(*ctx.core)));
}

// What settings.json holds, so that the settings page builds its next save
// on a value edited there by hand; the live copy when the file is missing or
// cannot be used.
CommandAnswer get_settings(CommandContext& ctx) {
  LoadedSettings file = load_settings_with_state();
  if (file.state == FileState::Parsed) return answer_value(settings_to_json(file.settings));
  return answer_value(settings_to_json(settings_snapshot(*ctx.core)));
}

CommandAnswer open_history(CommandContext& ctx) {
  show_window(*ctx.app, "history");
  return answer_value(json(nullptr));
}

CommandAnswer open_settings(CommandContext& ctx) {
  show_window(*ctx.app, "settings");
  return answer_value(json(nullptr));
}

CommandAnswer get_autostart(CommandContext&) { return answer_value(json(autostart_enabled())); }

CommandAnswer set_autostart(CommandContext& ctx) {
  auto enabled = bool_arg(ctx, "enabled");
  if (!enabled) return answer_error(enabled.error());
  auto state = set_autostart_and_report(*enabled);
  if (!state) return answer_error(state.error());
  return answer_value(json(*state));
}

// ---- Answered from the blocking pool, one at a time in call order ----
// The history file's work never holds up the windows, and the answers come
// back in the order of the calls: a listing asked for after a deletion shows
// it, and one asked for before never arrives after it.

// At most the newest entries the store keeps, also from a longer file
// written by something else.
CommandAnswer get_history(CommandContext&) {
  ordered_json entries = ordered_json::array();
  for (const Entry& entry : list_entries_with_audio_flag(kHistoryLimit)) {
    entries.push_back(entry_to_json(entry));
  }
  return answer_value(entries);
}

CommandAnswer answer_status(const Status& done) {
  return done ? answer_value(json(nullptr)) : answer_error(done.error());
}

CommandAnswer history_clear(CommandContext&) { return answer_status(clear_history()); }

CommandAnswer history_delete(CommandContext& ctx) {
  auto id = text_arg(ctx, "id");
  if (!id) return answer_error(id.error());
  return answer_status(delete_entry(*id));
}

// ---- Answered from a task on the async runtime ----

Task<CommandAnswer> ui_toggle(CommandContext ctx) {
  json reply = co_await toggle(ctx.core);
  co_return answer_value(reply);
}

Task<CommandAnswer> history_retry(CommandContext ctx) {
  auto id = text_arg(ctx, "id");
  if (!id) co_return answer_error(id.error());
  json reply = co_await retry_entry(ctx.core, *id);
  co_return answer_value(reply);
}

// The calling window gives up the keyboard focus (when it has it) and the
// outcome is awaited without holding a worker.
Task<shell::FocusHandover> focus_away_from(shell::App& app, const std::string& label) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto handed = std::make_shared<Oneshot<shell::FocusHandover>>(executor);
  app.give_up_focus(label, kFocusHandoverLimit,
                    [handed](shell::FocusHandover outcome) { handed->set(outcome); });
  // The shell always answers; should it not, the paste goes ahead.
  const auto outcome = co_await handed->wait_for(kFocusHandoverLimit + std::chrono::seconds(2));
  co_return outcome.value_or(shell::FocusHandover::NotHeld);
}

// A paste must land where the user was typing, never in the window whose
// button asked for it: that window gives up the focus first, and the keys
// are sent once another window has it. When none takes it, the text is only
// copied, the window comes back and the answer says so.
Task<CommandAnswer> history_deliver(CommandContext ctx) {
  auto id = text_arg(ctx, "id");
  if (!id) co_return answer_error(id.error());
  auto paste = bool_arg(ctx, "paste");
  if (!paste) co_return answer_error(paste.error());
  const std::optional<Entry> entry = *paste ? get_history_entry(*id) : std::nullopt;
  if (entry && !entry->text.empty()) {
    const shell::FocusHandover handover = co_await focus_away_from(*ctx.app, ctx.window);
    if (handover == shell::FocusHandover::Nowhere) {
      json copied = co_await deliver_history_entry(ctx.core, *id, false);
      show_window(*ctx.app, ctx.window);
      if (copied.value("ok", false)) {
        copied = json{{"error", std::string(kNoWindowToPasteInto)}, {"ok", false}};
      }
      co_return answer_value(copied);
    }
  }
  json reply = co_await deliver_history_entry(ctx.core, *id, *paste);
  co_return answer_value(reply);
}

// Loads the model into the cache through the engine's interpreter, on the
// blocking pool (the download may take up to its time limit). It takes no
// setup lock and changes no setting.
Task<CommandAnswer> prefetch_model(CommandContext ctx) {
  auto model = text_arg(ctx, "model");
  if (!model) co_return answer_error(model.error());
  auto work = [core = ctx.core, name = std::move(*model)]() -> CommandAnswer {
    const std::optional<std::filesystem::path> python = core->services.find_python();
    if (!python) return answer_error("speech engine not installed");
    if (auto cached = download_model(*python, name); !cached) return answer_error(cached.error());
    return answer_value(json("model '" + name + "' cached"));
  };
  auto waiting = answer_from_blocking_pool(ctx.app, ctx.name, std::move(work));
  co_return co_await std::move(waiting);
}

// ---- The table ----

using Handler = CommandAnswer (*)(CommandContext& ctx);
using InTask = Task<CommandAnswer> (*)(CommandContext ctx);

struct Command {
  std::string_view name;
  Handler at_once = nullptr;   // answered on the calling (GUI) thread
  Handler in_order = nullptr;  // or on the blocking pool, one such call at a time
  InTask in_task = nullptr;    // or from a task of its own on the async runtime
};

constexpr Command at_once(std::string_view name, Handler handler) { return {name, handler}; }
constexpr Command in_order(std::string_view name, Handler handler) {
  return {name, nullptr, handler};
}
constexpr Command in_task(std::string_view name, InTask handler) {
  return {name, nullptr, nullptr, handler};
}

// clang-format off
const Command kCommands[] = {
    in_task("ui_toggle", ui_toggle),
    at_once("setup_stt", setup_stt),
    at_once("get_status", get_status),
    in_order("get_history", get_history),
    at_once("setup_state", setup_state),
    at_once("get_settings", get_settings),
    in_task("set_settings", set_settings),
    at_once("open_history", open_history),
    at_once("open_settings", open_settings),
    in_task("history_retry", history_retry),
    in_order("history_clear", history_clear),
    at_once("get_autostart", get_autostart),
    at_once("set_autostart", set_autostart),
    in_order("history_delete", history_delete),
    in_task("prefetch_model", prefetch_model),
    in_task("history_deliver", history_deliver),
};
// clang-format on

void give(shell::Reply& reply, CommandAnswer answer) {
  if (answer.ok) {
    reply.resolve_text(std::move(answer.text));
  } else {
    reply.reject(std::move(answer.text));
  }
}

// A handler's answer, or the rejection for whatever it threw.
CommandAnswer run_handler(Handler handler, CommandContext& ctx) {
  try {
    return handler(ctx);
  } catch (const std::exception& e) {
    return answer_error("command `" + ctx.name + "` failed: " + e.what());
  } catch (...) {
    return answer_error("command `" + ctx.name + "` failed");
  }
}

// The runtime's account of a command task that ended without an answer.
std::string describe_task_end(const std::exception_ptr& error, const std::string& command) {
  const std::string task = "command `" + command + "`";
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return task + " was cancelled";
    return task + " failed: " + e.what();
  } catch (const std::exception& e) {
    return task + " failed: " + e.what();
  } catch (...) {
    return task + " ended without an answer";
  }
}

}  // namespace

CommandAnswer answer_value(const json& value) { return {true, dump_json(value)}; }
CommandAnswer answer_value(const ordered_json& value) { return {true, dump_json(value)}; }
CommandAnswer answer_error(std::string text) { return {false, std::move(text)}; }

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

Result<const json*> value_arg(const CommandContext& ctx, std::string_view key) {
  const auto missing = [&] {
    return fail(invalid_args(key, ctx.name,
                             "command " + ctx.name + " missing required key " + std::string(key)));
  };
  if (ctx.args.is_null()) return missing();
  if (!ctx.args.is_object()) {
    return fail(invalid_args(key, ctx.name,
                             "invalid type: " + describe_json(ctx.args) + ", expected a map"));
  }
  const auto it = ctx.args.find(key);
  if (it == ctx.args.end()) return missing();
  return &*it;
}

Result<std::string> text_arg(const CommandContext& ctx, std::string_view key) {
  auto value = value_arg(ctx, key);
  if (!value) return fail(value.error());
  const json& v = **value;
  if (!v.is_string()) {
    return fail(
        invalid_args(key, ctx.name, "invalid type: " + describe_json(v) + ", expected a string"));
  }
  return v.get_ref<const std::string&>();
}

Result<bool> bool_arg(const CommandContext& ctx, std::string_view key) {
  auto value = value_arg(ctx, key);
  if (!value) return fail(value.error());
  const json& v = **value;
  if (!v.is_boolean()) {
    return fail(
        invalid_args(key, ctx.name, "invalid type: " + describe_json(v) + ", expected a boolean"));
  }
  return v.get<bool>();
}

Task<CommandAnswer> answer_from_blocking_pool(shell::App* app, std::string command,
                                              std::function<CommandAnswer()> work) {
  // (Named, not temporaries: they live across the co_await.)
  CommandAnswer if_dropped = answer_error("command `" + command + "` was cancelled");
  auto waiting =
      run_posted(app->runtime().blocking_executor(), std::move(work), std::move(if_dropped));
  co_return co_await std::move(waiting);
}

void show_window(shell::App& app, std::string_view label) {
  if (!app.show(label)) return;
  (void)app.unminimize(label);
  (void)app.focus(label);
}

bool dispatch_command(shell::App& app, shell::CommandCall& call) {
  const Command* command = nullptr;
  for (const Command& row : kCommands) {
    if (row.name == call.name) {
      command = &row;
      break;
    }
  }
  if (command == nullptr) return false;
  // Nothing may leave through the toolkit's callback: whatever goes wrong
  // here becomes the call's rejection.
  try {
    CorePtr core = app.registry().state<Core>();
    if (!core) {
      call.reply.reject("command `" + call.name + "`: the dictation core is not running");
      return true;
    }
    CommandContext ctx{&app, std::move(core), call.name, call.args, call.window};
    if (command->at_once != nullptr) {
      give(call.reply, command->at_once(ctx));
      return true;
    }
    if (command->in_order != nullptr) {
      // A job the pool drops unrun (the runtime is stopping) takes the last
      // copy of the reply with it, which rejects the call.
      boost::asio::post(app.runtime().ordered_blocking_executor(),
                        [handler = command->in_order, ctx = std::move(ctx),
                         reply = call.reply]() mutable { give(reply, run_handler(handler, ctx)); });
      return true;
    }
    boost::asio::co_spawn(app.runtime().executor(), command->in_task(std::move(ctx)),
                          [reply = call.reply, name = call.name](std::exception_ptr error,
                                                                 CommandAnswer answer) mutable {
                            if (error) {
                              reply.reject(describe_task_end(error, name));
                            } else {
                              give(reply, std::move(answer));
                            }
                          });
  } catch (const std::exception& e) {
    call.reply.reject("command `" + call.name + "` failed: " + e.what());
  }
  return true;
}

}  // namespace tv
