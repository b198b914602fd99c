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
  // The key screen opened from the panel to replace a key the gate refused.
  // The panel stays mounted underneath, so Cancel finds it as it was left.
  const [replacingKey, setReplacingKey] = useState(false);
  // Bumped to give the player a fresh panel once a new key is stored.
  const [panelGeneration, setPanelGeneration] = useState(0);
  // Whether the panel was reached from the key screen: its action button
  // then takes the keyboard focus, which the key screen's button held.
  const [cameFromKeyScreen, setCameFromKeyScreen] = useState(false);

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

  // A report without a key shows the ordinary key screen, which never
  // offers Cancel: there is no panel to go back to.
  useEffect(() => {
    if (report !== null && !report.hasInviteKey) setReplacingKey(false);
  }, [report]);

  const keySaved = useCallback(() => {
    setCameFromKeyScreen(true);
    void loadStatus();
  }, [loadStatus]);

  // A replacement key is stored: the status load that follows returns to a
  // fresh panel, whatever its outcome (a failed load keeps the last report,
  // which still says a key is stored).
  const replacementSaved = useCallback(() => {
    void loadStatus().then(() => {
      setReplacingKey(false);
      setCameFromKeyScreen(true);
      setPanelGeneration((generation) => generation + 1);
    });
  }, [loadStatus]);

  if (report !== null) {
    if (!report.hasInviteKey) return <InviteKeyScreen onSaved={keySaved} />;
    return (
      <>
        <StatusPanel
          key={panelGeneration}
          report={report}
          onReport={setReport}
          onReload={reload}
          onNewKey={() => setReplacingKey(true)}
          hidden={replacingKey}
          focusAction={cameFromKeyScreen}
        />
        {replacingKey && <InviteKeyScreen onSaved={replacementSaved} onCancel={() => setReplacingKey(false)} />}
      </>
    );
  }
  if (loading) return <LoadScreen />;
  if (present(loadError)) return <LoadErrorScreen error={loadError} onRetry={reload} />;
  return <InviteKeyScreen onSaved={keySaved} />;
}
