import { useCallback, useEffect, useState } from 'preact/hooks';
import { invoke, type StatusReport } from './bridge';
import { InviteKeyScreen } from './components/InviteKeyScreen';
import { LoadErrorScreen } from './components/LoadErrorScreen';
import { LoadScreen } from './components/LoadScreen';
import { StatusPanel } from './components/StatusPanel';
import { present } from './text';

export function App() {
  // Once a report has arrived it is only ever replaced, so a later failed
  // load cannot take the player away from what they were looking at.
  const [report, setReport] = useState<StatusReport | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);

  // Loads are deliberately not serialised: each one writes its own outcome
  // when it finishes.
  const loadStatus = useCallback(async () => {
    setLoading(true);
    try {
      const next = await invoke('get_status');
      setReport(next);
      setLoadError(null);
    } catch (error) {
      setLoadError(error as string);
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void loadStatus();
  }, [loadStatus]);

  const reload = useCallback(() => void loadStatus(), [loadStatus]);

  if (report !== null) {
    return report.hasInviteKey ? (
      <StatusPanel report={report} onReport={setReport} onReload={reload} />
    ) : (
      <InviteKeyScreen onSaved={reload} />
    );
  }
  if (loading) return <LoadScreen />;
  if (present(loadError)) return <LoadErrorScreen error={loadError} onRetry={reload} />;
  return <InviteKeyScreen onSaved={reload} />;
}
