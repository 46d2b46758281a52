// pandrel.sync.v1.OnboardingRunService: the runs of a first synchronisation, behind a bearer token.
// Any device of the account may read and move a run of that account.
//
// A run lives 30 minutes from its start. Once that has passed, a run that has not ended reads as
// expired, and UpdateRunProgress and CompleteRun on it are refused with failed_precondition, a
// `Refusal` RUN_EXPIRED detail and an ErrorInfo beside it. An unknown run is not_found with a
// `Refusal` RUN_NOT_FOUND. GetActiveRun gives the account's newest run that has not ended, or no run.
//
// Runs live in the table "onboarding_runs", made here when missing.
//
// The simulated phone moves a run as the phone would (movePhoneRun, behind the control endpoints).

#include "services/services.h"
#include "sync/v1/key.pandrel.h"
#include "sync/v1/onboarding_run.pandrel.h"
#include "text_util.h"

namespace pandrel::devserver {

using rpc::Code;
namespace runs = pandrel::sync::v1;

namespace {

// Thirty minutes in milliseconds, 1,800,000. StartRun adds it to the start time once and stores
// the sum, so changing it affects new runs only; runs already in the table keep the expiry they
// were given.
constexpr std::int64_t kRunLifetimeMs = 30 * 60 * 1000;

// Both statements use IF NOT EXISTS, so calling this again on the same database keeps its rows. It
// also means that an existing table is left as it is: a column added to this text does not reach a
// database that already has the table.
void createRunTable(Database& database) {
  database.transaction([](Connection& db) {
    db.execute(R"sql(
      CREATE TABLE IF NOT EXISTS onboarding_runs (
        run_id TEXT PRIMARY KEY,
        user_id TEXT NOT NULL,
        source_device_id TEXT NOT NULL,
        target_device_id TEXT,
        status INTEGER NOT NULL,
        display_phase INTEGER NOT NULL,
        display_progress INTEGER NOT NULL,
        error_message TEXT,
        snapshot_id TEXT,
        applied_seq INTEGER,
        snapshot_base_seq INTEGER,
        record_count INTEGER,
        created_at_ms INTEGER NOT NULL,
        updated_at_ms INTEGER NOT NULL,
        expires_at_ms INTEGER NOT NULL
      );
      CREATE INDEX IF NOT EXISTS onboarding_runs_by_user ON onboarding_runs (user_id, created_at_ms);
    )sql");
  });
}

// Marks the runs whose time has passed as expired.
void expireRuns(Connection& db, std::int64_t nowMs) {
  // Expiry has no timer: the methods that read a run call this first, and it covers the runs of
  // all accounts, not just the caller's. The bound is inclusive: a run started at 1,000,000 ms
  // ends at 2,800,000 and is open at 2,799,999 but expired at 2,800,000. The status list marks the
  // ended runs, which are skipped so that their status and updated_at_ms stay put. The same list
  // stands in the queries of movePhoneRun and GetActiveRun, and the three must change together.
  db.prepare("UPDATE onboarding_runs SET status = ?, updated_at_ms = ? "
             "WHERE expires_at_ms <= ? AND status NOT IN (5, 6, 7, 8)")
      .bind(1, std::int64_t{runs::RUN_STATUS_EXPIRED})
      .bind(2, nowMs)
      .bind(3, nowMs)
      .run();
}

// The order is a contract with runFrom, which reads these columns by position, 0 to 7. Add new
// columns at the end, or renumber the reads there.
constexpr const char* kColumns =
    "run_id, user_id, status, display_phase, display_progress, error_message, updated_at_ms, expires_at_ms";

// The row must come from a query that selects kColumns and whose step() has just returned true.
runs::OnboardingRun runFrom(Statement& row) {
  runs::OnboardingRun run;
  run.set_run_id(row.text(0));
  run.set_user_id(row.text(1));
  run.set_status(static_cast<runs::RunStatus>(row.integer(2)));
  run.set_display_phase(static_cast<runs::RunPhase>(row.integer(3)));
  run.set_display_progress(static_cast<std::uint32_t>(row.integer(4)));
  // A NULL message leaves the field unset, so a client can tell "no error message" from an empty
  // one.
  if (auto message = row.optionalText(5)) run.set_error_message(*message);
  *run.mutable_updated_at() = timestampFromMs(row.integer(6));
  *run.mutable_expires_at() = timestampFromMs(row.integer(7));
  return run;
}

// The caller's run, expired first when its time has passed.
runs::OnboardingRun runOfCaller(ServiceEnvironment& env, Connection& db, const Caller& caller, const std::string& runID) {
  // Expiry is applied before the read, so the status returned is already right for the current
  // time and callers need not compare expires_at themselves.
  expireRuns(db, env.clock.nowMs());
  // Matching on user_id as well makes a run of another account look just like an unknown one: both
  // end in RUN_NOT_FOUND. This is the ownership check that the updates elsewhere rely on, as they
  // filter by run_id alone.
  auto query = db.prepare(std::string("SELECT ") + kColumns + " FROM onboarding_runs WHERE run_id = ? AND user_id = ?");
  query.bind(1, runID).bind(2, caller.userID);
  if (!query.step()) {
    refuse(Code::notFound, "no run " + runID + " in this account", runs::REFUSAL_REASON_RUN_NOT_FOUND,
           common::v1::ERROR_REASON_COMMON_NOT_FOUND);
  }
  return runFrom(query);
}

// The caller's run when it may still change.
void requireOpen(const runs::OnboardingRun& run) {
  // This looks only at the status, not at the clock, so the run passed in must be fresh from
  // runOfCaller, which has just applied expiry.
  if (run.status() == runs::RUN_STATUS_EXPIRED) {
    refuse(Code::failedPrecondition, "the run " + run.run_id() + " has expired", runs::REFUSAL_REASON_RUN_EXPIRED,
           common::v1::ERROR_REASON_COMMON_CONFLICT);
  }
}

// Sets a run's status and phase, leaving the rest.
void setStatus(Connection& db, const std::string& runID, runs::RunStatus status, runs::RunPhase phase, std::int64_t nowMs) {
  // The WHERE clause has no user_id, so the caller must first have shown through runOfCaller that
  // the run belongs to the account.
  db.prepare("UPDATE onboarding_runs SET status = ?, display_phase = ?, updated_at_ms = ? WHERE run_id = ?")
      .bind(1, std::int64_t{status})
      .bind(2, std::int64_t{phase})
      .bind(3, nowMs)
      .bind(4, runID)
      .run();
}

}  // namespace

// Ends in a throw on every path, and callers depend on that: runOfCaller, for one, reads the row
// right after its refusal branch without an else. It sits outside the unnamed namespace because
// KeyService refuses through it too.
void refuse(Code code, const std::string& message, runs::RefusalReason reason, common::v1::ErrorReason infoReason) {
  RpcError error(code, message, infoReason);
  runs::Refusal refusal;
  refusal.set_reason(reason);
  // The detail carries the message's full type name beside its serialized bytes, so that a client
  // can tell which type to parse. The name comes from the descriptor and so follows the message if
  // it is renamed.
  error.extraDetails.push_back({std::string(runs::Refusal::descriptor()->full_name()), refusal.SerializeAsString()});
  throw error;
}

// Moves the given run, or the newest open run of the phone's account when runID is absent. The
// lookup, the check, the change and the read back share one transaction. appliedSeq and
// recordCount are used only when the status is completed.
runs::OnboardingRun movePhoneRun(ServiceEnvironment& env, const Caller& phone, const std::optional<std::string>& runID,
                                 runs::RunStatus status, std::uint32_t appliedSeq, std::uint32_t recordCount) {
  // Checked before the transaction opens, so a wrong status touches no row. It raises
  // std::invalid_argument, not an RpcError, and callers have to handle both kinds.
  if (status != runs::RUN_STATUS_RECEIVING_ON_IPHONE && status != runs::RUN_STATUS_COMPLETED) {
    throw std::invalid_argument("the phone moves a run to receiving_on_iphone or completed only");
  }
  return env.database.transaction([&](Connection& db) {
    const std::int64_t now = env.clock.nowMs();
    // Needed before the lookup below, which picks by status alone: without it a run past its time
    // but not yet marked could be chosen as the open one.
    expireRuns(db, now);
    std::string id;
    if (runID) {
      id = *runID;
    } else {
      // Two runs created in the same millisecond are told apart by rowid, where the higher one,
      // normally the later insert, wins.
      auto query = db.prepare("SELECT run_id FROM onboarding_runs WHERE user_id = ? AND status NOT IN (5, 6, 7, 8) "
                              "ORDER BY created_at_ms DESC, rowid DESC LIMIT 1");
      query.bind(1, phone.userID);
      if (!query.step()) {
        refuse(Code::notFound, "no open run in the phone's account", runs::REFUSAL_REASON_RUN_NOT_FOUND,
               common::v1::ERROR_REASON_COMMON_NOT_FOUND);
      }
      id = query.text(0);
    }
    // For an id given by the caller this is the only check that the run exists, belongs to the
    // phone's account and has not expired. It must stay ahead of the updates, which match on
    // run_id only.
    requireOpen(runOfCaller(env, db, phone, id));
    if (status == runs::RUN_STATUS_RECEIVING_ON_IPHONE) {
      setStatus(db, id, status, runs::RUN_PHASE_RECEIVING_ON_IPHONE, now);
    } else {
      setStatus(db, id, status, runs::RUN_PHASE_COMPLETE, now);
      db.prepare("UPDATE onboarding_runs SET applied_seq = ?, record_count = ? WHERE run_id = ?")
          .bind(1, std::int64_t{appliedSeq})
          .bind(2, std::int64_t{recordCount})
          .bind(3, id)
          .run();
    }
    // Read again after the update, so the result shows the stored row with its new status, phase
    // and update time.
    return runOfCaller(env, db, phone, id);
  });
}

// The table is made before the handlers are registered, so no call can arrive ahead of it. The
// handlers hold env by reference, so it must outlive the router's use of them.
void addOnboardingRunService(ServiceEnvironment& env) {
  using Methods = runs::OnboardingRunServiceClient::Metadata::Methods;
  createRunTable(env.database);

  env.router.addUnary<runs::StartRunRequest, runs::StartRunResponse>(
      Methods::startRun, [&env](const runs::StartRunRequest& request, const CallContext& context) {
        const Caller caller = env.accounts.authenticate(context);
        return env.database.transaction([&](Connection& db) {
          const std::int64_t now = env.clock.nowMs();
          const std::string runID = newUUID();
          // Ten columns but nine placeholders, because display_progress is the literal 0; count
          // with care when adding one. The columns not named here start as NULL. One reading of
          // the clock feeds all three times, so expires_at_ms is exactly created_at_ms plus the
          // lifetime.
          db.prepare("INSERT INTO onboarding_runs (run_id, user_id, source_device_id, target_device_id, status, "
                     "display_phase, display_progress, created_at_ms, updated_at_ms, expires_at_ms) "
                     "VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?)")
              .bind(1, runID)
              .bind(2, caller.userID)
              .bind(3, caller.deviceID)
              .bind(4, request.has_target_device_id() ? std::optional(request.target_device_id()) : std::nullopt)
              .bind(5, std::int64_t{runs::RUN_STATUS_CREATED})
              .bind(6, std::int64_t{runs::RUN_PHASE_PREPARING_MESSAGES})
              .bind(7, now)
              .bind(8, now)
              .bind(9, now + kRunLifetimeMs)
              .run();
          runs::StartRunResponse reply;
          *reply.mutable_run() = runOfCaller(env, db, caller, runID);
          return reply;
        });
      });

  env.router.addUnary<runs::GetActiveRunRequest, runs::GetActiveRunResponse>(
      Methods::getActiveRun, [&env](const runs::GetActiveRunRequest&, const CallContext& context) {
        const Caller caller = env.accounts.authenticate(context);
        return env.database.transaction([&](Connection& db) {
          expireRuns(db, env.clock.nowMs());
          auto query = db.prepare(std::string("SELECT ") + kColumns +
                                  " FROM onboarding_runs WHERE user_id = ? AND status NOT IN (5, 6, 7, 8) "
                                  "ORDER BY created_at_ms DESC, rowid DESC LIMIT 1");
          query.bind(1, caller.userID);
          runs::GetActiveRunResponse reply;
          // Having no open run is a normal answer here, not an error: the reply goes out with its
          // run field unset.
          if (query.step()) *reply.mutable_run() = runFrom(query);
          return reply;
        });
      });

  env.router.addUnary<runs::GetRunRequest, runs::GetRunResponse>(
      Methods::getRun, [&env](const runs::GetRunRequest& request, const CallContext& context) {
        const Caller caller = env.accounts.authenticate(context);
        return env.database.transaction([&](Connection& db) {
          runs::GetRunResponse reply;
          *reply.mutable_run() = runOfCaller(env, db, caller, request.run_id());
          return reply;
        });
      });

  env.router.addUnary<runs::UpdateRunProgressRequest, runs::UpdateRunProgressResponse>(
      Methods::updateRunProgress, [&env](const runs::UpdateRunProgressRequest& request, const CallContext& context) {
        const Caller caller = env.accounts.authenticate(context);
        return env.database.transaction([&](Connection& db) {
          // Refuses unknown, foreign and expired runs before anything is written. The update below
          // filters by run_id alone and would otherwise reach runs of other accounts.
          requireOpen(runOfCaller(env, db, caller, request.run_id()));
          // Unspecified status or phase, and absent fields, leave what the run has.
          db.prepare("UPDATE onboarding_runs SET "
                     "status = CASE WHEN ? = 0 THEN status ELSE ? END, "
                     "display_phase = CASE WHEN ? = 0 THEN display_phase ELSE ? END, "
                     "display_progress = COALESCE(?, display_progress), "
                     "snapshot_id = COALESCE(?, snapshot_id), "
                     "error_message = COALESCE(?, error_message), "
                     "updated_at_ms = ? WHERE run_id = ?")
              .bind(1, std::int64_t{request.status()})
              .bind(2, std::int64_t{request.status()})
              .bind(3, std::int64_t{request.display_phase()})
              .bind(4, std::int64_t{request.display_phase()})
              .bind(5, request.has_display_progress() ? std::optional(std::to_string(request.display_progress()))
                                                      : std::nullopt)
              .bind(6, request.has_snapshot_id() ? std::optional(request.snapshot_id()) : std::nullopt)
              .bind(7, request.has_error_message() ? std::optional(request.error_message()) : std::nullopt)
              .bind(8, env.clock.nowMs())
              .bind(9, request.run_id())
              .run();
          runs::UpdateRunProgressResponse reply;
          *reply.mutable_run() = runOfCaller(env, db, caller, request.run_id());
          return reply;
        });
      });

  env.router.addUnary<runs::CompleteRunRequest, runs::CompleteRunResponse>(
      Methods::completeRun, [&env](const runs::CompleteRunRequest& request, const CallContext& context) {
        const Caller caller = env.accounts.authenticate(context);
        return env.database.transaction([&](Connection& db) {
          requireOpen(runOfCaller(env, db, caller, request.run_id()));
          // An absent field becomes NULL and a present one its decimal text, so a present 0 stays
          // distinct from absent. The target columns are declared INTEGER, so SQLite stores the
          // text "42" as the number 42.
          const auto optionalSeq = [](bool has, std::uint32_t value) {
            return has ? std::optional(std::to_string(value)) : std::nullopt;
          };
          // Unlike UpdateRunProgress there is no COALESCE here: a count the request leaves out is
          // written as NULL, replacing what the row held.
          db.prepare("UPDATE onboarding_runs SET status = ?, display_phase = ?, applied_seq = ?, "
                     "snapshot_base_seq = ?, record_count = ?, updated_at_ms = ? WHERE run_id = ?")
              .bind(1, std::int64_t{runs::RUN_STATUS_COMPLETED})
              .bind(2, std::int64_t{runs::RUN_PHASE_COMPLETE})
              .bind(3, optionalSeq(request.has_applied_seq(), request.applied_seq()))
              .bind(4, optionalSeq(request.has_snapshot_base_seq(), request.snapshot_base_seq()))
              .bind(5, optionalSeq(request.has_record_count(), request.record_count()))
              .bind(6, env.clock.nowMs())
              .bind(7, request.run_id())
              .run();
          runs::CompleteRunResponse reply;
          *reply.mutable_run() = runOfCaller(env, db, caller, request.run_id());
          return reply;
        });
      });
}

}  // namespace pandrel::devserver
