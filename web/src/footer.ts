import type { Status } from './bridge';

export type FooterAction = 'play' | 'update';

export interface FooterButton {
  action: FooterAction;
  label: string;
  enabled: boolean;
}

/** The one action button under the panel, from the status and the busy flag. */
export function footerButton(status: Status, busy: boolean): FooterButton {
  switch (status) {
    case 'upToDate':
      return { action: 'play', label: busy ? 'Launching…' : 'Play', enabled: !busy };
    case 'updateAvailable':
      return { action: 'update', label: busy ? 'Updating…' : 'Update', enabled: !busy };
    default:
      // Neither action can succeed in this state, so the button stays grey.
      return { action: 'update', label: busy ? 'Updating…' : 'Play', enabled: false };
  }
}
