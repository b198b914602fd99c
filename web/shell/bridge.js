// @ts-check
// The channel the shell puts on the page as `window.__TALVOR__` before any of
// the page's own scripts run. The file is one function expression: the shell
// calls it with the page's top window, the platform's post function and the
// channel token. The token stays in this closure; calls that arrive without it
// did not come from the top frame and are refused.
//
// Every call is one message, {"token", "op", ...}, that `post` hands to the
// shell; the promise it returns settles with the shell's reply envelope,
// {"ok": true, "value": ...} or {"ok": false, "error": "..."}. Events arrive
// in batches through the `Symbol.for("talvor.emit")` function of the channel.
(
  /**
   * @param {Window} target
   * @param {(message: Record<string, unknown>) => Promise<unknown>} post
   * @param {string} token
   */
  (target, post, token) => {
    /** @param {unknown} text */
    const reject = (text) => Promise.reject(text);
    /** @type {Map<unknown, { event: string, handler: (payload: unknown) => void }>} */
    const handlers = new Map();

    /** @param {Record<string, unknown>} message */
    const call = (message) => {
      message.token = token;
      return post(message).then(
        (reply) => {
          const envelope = /** @type {{ ok?: unknown, value?: unknown, error?: unknown } | null} */ (reply);
          if (envelope && envelope.ok === true) return envelope.value;
          return reject(
            envelope && typeof envelope.error === 'string' ? envelope.error : 'no answer from the launcher',
          );
        },
        (error) => reject(String(error && error.message !== undefined ? error.message : error)),
      );
    };

    const api = {
      /**
       * @param {unknown} command
       * @param {unknown} [args]
       */
      invoke(command, args) {
        return call({ op: 'invoke', command: String(command), args: args === undefined ? {} : args });
      },
      /**
       * @param {unknown} event
       * @param {(payload: unknown) => void} handler
       */
      listen(event, handler) {
        const name = String(event);
        return call({ op: 'event.listen', event: name }).then((id) => {
          handlers.set(id, { event: name, handler });
          return id;
        });
      },
      /**
       * @param {unknown} event
       * @param {unknown} id
       */
      unlisten(event, id) {
        handlers.delete(id);
        return call({ op: 'event.unlisten', event: String(event), id }).then(() => undefined);
      },
    };
    Object.defineProperty(api, Symbol.for('talvor.emit'), {
      /** @param {[string, unknown][]} batch */
      value(batch) {
        for (const [event, payload] of batch) {
          for (const entry of Array.from(handlers.values())) {
            if (entry.event !== event) continue;
            try {
              entry.handler(payload);
            } catch (error) {
              console.error(error);
            }
          }
        }
      },
    });
    Object.freeze(api);
    Object.defineProperty(target, '__TALVOR__', { value: api, enumerable: true });
  }
)
